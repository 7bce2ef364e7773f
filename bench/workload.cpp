#include "workload.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <cstdint>
#include <string>

#include "peer.h"
#include "region_map.h"
#include "support/private_shm.h"
#include "support/random.h"
#include "tavoshm.h"

namespace bench {

volatile char sink;

namespace {

using tavoshm::Field;
using tavoshm::Kind;
namespace map = tavoshm::map;

// The groups the writers take, from the region's map.
constexpr int integer_bank = map::integer_bank.offset, real_bank = map::real_bank.offset;
constexpr int bank_fields = map::integer_bank.count;
constexpr int system_text = map::system_texts.offset, text_width = map::system_texts.width;
constexpr int system_int = map::system_int.offset;
constexpr int system_u16 = map::system_u16.offset, u16_fields = map::system_u16.count;
static_assert(tavoshm::system_u16_group.offset == system_u16 && tavoshm::system_u16_group.count == u16_fields);
constexpr int all_fields = static_cast<int>(tavoshm::field_count);
static_assert(map::integer_bank.kind == Kind::i32 && map::real_bank.kind == Kind::f64 &&
              map::real_bank.count == bank_fields && map::real_bank.offset > integer_bank);
static_assert(map::system_texts.count == 2 && text_width == 32 && map::system_int.kind == Kind::i32 &&
              map::system_u16.kind == Kind::u16);

unsigned char* region;  // the benchmark's own mapping of "/shm_tavo"

using tavoshm::test::Random;

template <typename T>
void put(const Field& field, T value) { memcpy(region + field.offset, &value, sizeof value); }

template <typename T>
T get(int offset) {
    T value;
    memcpy(&value, region + offset, sizeof value);
    return value;
}

// Mostly small counts and set points, some wide values, a few extremes.
std::int32_t mixed_int(Random& random) {
    const int kind = random.below(100);
    if (kind < 40) return random.below(100);
    if (kind < 70) return random.below(20000) - 10000;
    if (kind < 90) return random.below(2000000) - 1000000;
    if (kind < 98) return static_cast<std::int32_t>(random.next());
    return kind == 98 ? INT_MIN : INT_MAX;
}

std::uint64_t mixed_u64(Random& random) {
    const int kind = random.below(100);
    if (kind < 50) return random.next() % 1000000;
    if (kind < 90) return 1766000000000ull + random.next() % 1000000000;  // millisecond stamps
    if (kind < 98) return random.next();
    return UINT64_MAX;
}

// Readings with one to three decimals, as sensors give them, and a few
// extremes: zeros, a tiny and a huge magnitude.
double sensor(Random& random) {
    const int kind = random.below(100);
    if (kind == 0) return -0.0;
    if (kind == 1) return 1e-9;
    if (kind == 2) return 9.87654321e12;
    if (kind == 3) return 0.0;
    static const double scales[] = {10.0, 100.0, 1000.0};
    return static_cast<double>(random.below(2000000) - 1000000) / scales[random.below(3)];
}

void fill(Random& random) {
    int text_number = 0;
    for (const Field& field : tavoshm::fields) {
        switch (field.kind) {
        case Kind::i8: put<std::int8_t>(field, static_cast<std::int8_t>(random.below(256) - 128)); break;
        case Kind::u8: put<std::uint8_t>(field, static_cast<std::uint8_t>(random.below(256))); break;
        case Kind::i16: put<std::int16_t>(field, static_cast<std::int16_t>(random.below(4000) - 2000)); break;
        case Kind::u16: put<std::uint16_t>(field, static_cast<std::uint16_t>(random.below(1 << 16))); break;
        case Kind::i32: put<std::int32_t>(field, mixed_int(random)); break;
        case Kind::u64: put<std::uint64_t>(field, mixed_u64(random)); break;
        case Kind::f32: put<float>(field, static_cast<float>(sensor(random))); break;
        case Kind::f64: put<double>(field, sensor(random)); break;
        case Kind::text:
            snprintf(reinterpret_cast<char*>(region + field.offset), field.width, "station %d, pump %c",
                     ++text_number, 'A' + random.below(26));
            break;
        }
    }
}

// The write texts: 256 mixed integers, 256 readings, the two system groups.
std::string integer_items, real_items;
const char system_text_items[] = "north station 7,pump house B,20261222";
const char system_u16_items[] = "0,1,65535,300,4464,12,999,70000,-1,42,8080,1024";

void make_items(Random& random) {
    char text[64];
    for (int k = 0; k < bank_fields; ++k) {
        snprintf(text, sizeof text, k ? ",%d" : "%d", mixed_int(random));
        integer_items += text;
        snprintf(text, sizeof text, k ? ",%.*f" : "%.*f", 1 + random.below(3), sensor(random));
        real_items += text;
    }
}

// The plain read path.
constexpr int answer_size = TAVOSHM_ANSWER_SIZE;
char baseline_answer[answer_size];

char* baseline_stradd(char* dst, const char* src, int size) {
    const int room = size - 1 - static_cast<int>(strlen(dst));
    if (room > 0) strncat(dst, src, room);
    return dst;
}

void baseline_value_text(const Field& field, char* text) {
    const int at = field.offset;
    switch (field.kind) {
    case Kind::i8: sprintf(text, "%d,", get<std::int8_t>(at)); break;
    case Kind::u8: sprintf(text, "%d,", get<std::uint8_t>(at)); break;
    case Kind::i16: sprintf(text, "%d,", get<std::int16_t>(at)); break;
    case Kind::u16: sprintf(text, "%d,", get<std::uint16_t>(at)); break;
    case Kind::i32: sprintf(text, "%d,", get<std::int32_t>(at)); break;
    case Kind::u64: sprintf(text, "%llu,", static_cast<unsigned long long>(get<std::uint64_t>(at))); break;
    case Kind::f32: sprintf(text, "%f,", static_cast<double>(get<float>(at))); break;
    case Kind::f64: sprintf(text, "%f,", get<double>(at)); break;
    case Kind::text: {
        char bytes[37] = {};
        memcpy(bytes, region + at, field.width);
        sprintf(text, "%s,", bytes);
        break;
    }
    }
}

void baseline_access(int addr, int count, char* out, int size) {
    const Field* field = tavoshm::find_field(addr);
    if (!field) return;
    for (;;) {
        char text[319];
        baseline_value_text(*field, text);
        baseline_stradd(out, text, size);
        if (count <= 1 || field == &tavoshm::fields.back()) return;
        --count;
        ++field;
    }
}

const char* baseline_read(int addr, int count) {
    baseline_answer[0] = '\0';
    if (count <= 0) return baseline_answer;
    baseline_access(addr, count, baseline_answer, answer_size);
    const size_t length = strlen(baseline_answer);
    if (length > 0) baseline_answer[length - 1] = '\0';
    return baseline_answer;
}

// The plain writers.
void baseline_write(int addr, int count, const char* input) {
    const bool reals = addr >= real_bank;
    const int base = reals ? real_bank : integer_bank;
    const int stride = reals ? 8 : 4;
    const int k0 = (addr - base) / stride;
    const int k_end = count < bank_fields - k0 ? k0 + count : bank_fields;
    const char* p = input;
    for (int k = k0; k < k_end; ++k) {
        unsigned char* at = region + base + k * stride;
        if (reals) {
            double value;
            if (sscanf(p, "%lf", &value) == 1) memcpy(at, &value, 8);
        } else {
            int value;
            if (sscanf(p, "%d", &value) == 1) memcpy(at, &value, 4);
        }
        const char* comma = strchr(p, ',');
        if (!comma) return;
        p = comma + 1;
    }
}

const char* baseline_text_item(unsigned char* at, const char* p) {
    char item[4096] = "";
    sscanf(p, "%4095[^,]", item);
    size_t length = strlen(item);
    const char* tail = item;
    if (length >= 32) {
        tail = item + length - 31;
        length = 31;
    }
    memcpy(at, tail, length);
    at[length] = '\0';
    return strchr(p, ',');
}

void baseline_system_texts(const char* input) {
    const char* comma = baseline_text_item(region + system_text, input);
    if (!comma) return;
    comma = baseline_text_item(region + system_text + text_width, comma + 1);
    if (!comma) return;
    int value;
    if (sscanf(comma + 1, "%d", &value) == 1) memcpy(region + system_int, &value, 4);
}

void baseline_system_u16(const char* input) {
    const char* p = input;
    for (int k = 0; k < u16_fields; ++k) {
        int value;
        if (sscanf(p, "%d", &value) == 1) {
            const std::uint16_t low = static_cast<std::uint16_t>(value);
            memcpy(region + system_u16 + 2 * k, &low, 2);
        }
        const char* comma = strchr(p, ',');
        if (!comma) return;
        p = comma + 1;
    }
}

template <int addr, int count>
void own_read() { sink = *shm_read(addr, count); }
template <int addr, int count>
void plain_read() { sink = *baseline_read(addr, count); }
template <int addr, int count>
void peer_read() { sink = *peer::read(region, addr, count); }
template <int addr, int count>
void peer_write(const std::string& items) { peer::write_bank(region, addr, count, items.c_str()); }

constexpr Operation table[] = {
    {"read(0,1441)", own_read<0, all_fields>, plain_read<0, all_fields>,
     peer_read<0, all_fields>},
    {"read(7168,256)", own_read<real_bank, bank_fields>, plain_read<real_bank, bank_fields>,
     peer_read<real_bank, bank_fields>},
    {"read(6144,256)", own_read<integer_bank, bank_fields>, plain_read<integer_bank, bank_fields>,
     peer_read<integer_bank, bank_fields>},
    {"read(0,643)", own_read<0, 643>, plain_read<0, 643>,
     peer_read<0, 643>},
    {"read(6144,3)", own_read<integer_bank, 3>, plain_read<integer_bank, 3>,
     peer_read<integer_bank, 3>},
    {"write(6144,256)", [] { sink = static_cast<char>(shm_write(integer_bank, bank_fields, integer_items.c_str())); },
     [] { baseline_write(integer_bank, bank_fields, integer_items.c_str()); },
     [] { peer_write<integer_bank, bank_fields>(integer_items); }},
    {"write(7168,256)", [] { sink = static_cast<char>(shm_write(real_bank, bank_fields, real_items.c_str())); },
     [] { baseline_write(real_bank, bank_fields, real_items.c_str()); },
     [] { peer_write<real_bank, bank_fields>(real_items); }},
    {"sys_write(2048,3)", [] { sink = static_cast<char>(shm_sys_write(tavoshm::system_text_group.offset, tavoshm::system_text_group.count, system_text_items)); },
     [] { baseline_system_texts(system_text_items); },
     [] { peer::write_system_texts(region, system_text_items); }},
    {"sys_write(2116,12)", [] { sink = static_cast<char>(shm_sys_write(system_u16, u16_fields, system_u16_items)); },
     [] { baseline_system_u16(system_u16_items); },
     [] { peer::write_system_u16(region, system_u16_items); }},
};

bool create_region() {
    region = tavoshm::test::map_new_region();
    return region != nullptr;
}

// Every read of the table gives one answer text on all three sides.
bool same_answers() {
    static constexpr struct {
        int addr, count;
    } reads[] = {{0, all_fields}, {real_bank, bank_fields}, {integer_bank, bank_fields}, {0, 643}, {integer_bank, 3}};
    for (const auto& read : reads) {
        const std::string own = shm_read(read.addr, read.count);
        if (own != baseline_read(read.addr, read.count) || own != peer::read(region, read.addr, read.count)) {
            fprintf(stderr, "read(%d,%d): the library, the baseline and the peer differ\n", read.addr, read.count);
            return false;
        }
    }
    return true;
}

// Each side of an operation must give the library's bytes, or the timing
// compares different work. Every side starts from the same region.
bool same_results() {
    static unsigned char before[tavoshm::region_size], own[tavoshm::region_size];
    for (const Operation& operation : table) {
        memcpy(before, region, sizeof before);
        operation.own();
        const std::string own_answer = shm_read(0, all_fields);
        memcpy(own, region, sizeof own);
        for (const Call other : {operation.baseline, operation.peer}) {
            memcpy(region, before, sizeof before);
            other();
            if (own_answer != baseline_read(0, all_fields) || memcmp(own, region, sizeof own) != 0) {
                fprintf(stderr, "%s: the library and the %s differ\n", operation.name,
                        other == operation.peer ? "peer" : "baseline");
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool set_up() {
    std::string why;
    if (!tavoshm::test::enter_private_shm(&why)) {
        fprintf(stderr, "no private /dev/shm here: %s\n", why.c_str());
        return false;
    }
    if (!create_region()) {
        perror("creating /shm_tavo in the private /dev/shm");
        return false;
    }
    Random random(0xbe7c4a11d0c0ffeeull);
    fill(random);
    make_items(random);
    return same_answers() && same_results();
}

std::span<const Operation> operations() { return table; }

Call side(const Operation& operation, const char* name) {
    if (strcmp(name, "own") == 0) return operation.own;
    if (strcmp(name, "baseline") == 0) return operation.baseline;
    return strcmp(name, "peer") == 0 ? operation.peer : nullptr;
}

}  // namespace bench
