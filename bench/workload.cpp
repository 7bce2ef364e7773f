#include "workload.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <climits>
#include <cstdint>
#include <string>

#include "region_map.h"
#include "support/private_shm.h"
#include "support/random.h"
#include "tavoshm.h"

namespace bench {

volatile char sink;

namespace {

using tavoshm::Field;
using tavoshm::Kind;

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
        case Kind::u16: put<std::uint16_t>(field, static_cast<std::uint16_t>(random.below(65536))); break;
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
    for (int k = 0; k < 256; ++k) {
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
    const bool reals = addr >= 7168;
    const int stride = reals ? 8 : 4;
    const int k0 = (addr - (reals ? 7168 : 6144)) / stride;
    const int k_end = count < 256 - k0 ? k0 + count : 256;
    const char* p = input;
    for (int k = k0; k < k_end; ++k) {
        unsigned char* at = region + (reals ? 7168 : 6144) + k * stride;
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
    const char* comma = baseline_text_item(region + 0x0800, input);
    if (!comma) return;
    comma = baseline_text_item(region + 0x0820, comma + 1);
    if (!comma) return;
    int value;
    if (sscanf(comma + 1, "%d", &value) == 1) memcpy(region + 0x0840, &value, 4);
}

void baseline_system_u16(const char* input) {
    const char* p = input;
    for (int k = 0; k < 12; ++k) {
        int value;
        if (sscanf(p, "%d", &value) == 1) {
            const std::uint16_t low = static_cast<std::uint16_t>(value);
            memcpy(region + 0x0844 + 2 * k, &low, 2);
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

constexpr Operation table[] = {
    {"read(0,1441)", own_read<0, 1441>, plain_read<0, 1441>},
    {"read(7168,256)", own_read<7168, 256>, plain_read<7168, 256>},
    {"read(6144,256)", own_read<6144, 256>, plain_read<6144, 256>},
    {"read(0,643)", own_read<0, 643>, plain_read<0, 643>},
    {"read(6144,3)", own_read<6144, 3>, plain_read<6144, 3>},
    {"write(6144,256)", [] { sink = static_cast<char>(shm_write(6144, 256, integer_items.c_str())); },
     [] { baseline_write(6144, 256, integer_items.c_str()); }},
    {"write(7168,256)", [] { sink = static_cast<char>(shm_write(7168, 256, real_items.c_str())); },
     [] { baseline_write(7168, 256, real_items.c_str()); }},
    {"sys_write(2048,3)", [] { sink = static_cast<char>(shm_sys_write(2048, 3, system_text_items)); },
     [] { baseline_system_texts(system_text_items); }},
    {"sys_write(2116,12)", [] { sink = static_cast<char>(shm_sys_write(2116, 12, system_u16_items)); },
     [] { baseline_system_u16(system_u16_items); }},
};

bool create_region() {
    region = tavoshm::test::map_new_region();
    return region != nullptr;
}

// Each operation must give the baseline's bytes, or the timing compares
// different work.
bool same_results() {
    unsigned char before[tavoshm::region_size], own[tavoshm::region_size];
    for (const Operation& operation : table) {
        memcpy(before, region, sizeof before);
        operation.own();
        const std::string own_answer = shm_read(0, 1441);
        memcpy(own, region, sizeof own);
        memcpy(region, before, sizeof before);
        operation.baseline();
        if (own_answer != baseline_read(0, 1441) || memcmp(own, region, sizeof own) != 0) {
            fprintf(stderr, "%s: the library and the baseline differ\n", operation.name);
            return false;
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
    return same_results();
}

std::span<const Operation> operations() { return table; }

}  // namespace bench
