// The library under load: a stand-in publisher process rewrites the region
// as fast as it can (every kind, texts with and without a NUL, NaNs and
// extremes), except a slice of each bank that belongs to the clients, while
// client processes read the whole region and write their own slices in a
// loop. Every answer must be well formed, every client must read back what
// it wrote, and at the end each client's last write must stand intact.
// Bounded by TAVOSHM_LOAD_SECONDS (default 2) and a count per client.
#include <float.h>
#include <math.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "region_map.h"
#include "support/publisher.h"
#include "support/value_forms.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

constexpr int client_count = 4;
constexpr int slice_fields = 16;  // bank fields k = 16c .. 16c + 15 belong to client c
constexpr int client_fields = client_count * slice_fields;
constexpr long max_rounds = 200000;

// What a client reports through memory shared with the test process.
struct ClientReport {
    long region_reads = 0;  // shm_read(0, 1441)
    long slice_reads = 0;   // read-backs of its own slices
    long writes = 0;
    long malformed = 0;
    long lost = 0;          // own slice read back different from what was written
    int last_round = -1;    // the round of the last write
    char first_problem[512] = "";
};

double seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double load_seconds() {
    const char* text = getenv("TAVOSHM_LOAD_SECONDS");
    return text ? atof(text) : 2.0;
}

bool client_owned(int offset) {
    return (offset >= 0x1800 && offset < 0x1800 + 4 * client_fields) ||
           (offset >= 0x1C00 && offset < 0x1C00 + 8 * client_fields);
}

// One value of every kind's range, extremes and special values included.
template <typename T>
T some_integer(std::mt19937_64& random) {
    switch (random() % 4) {
    case 0: return std::numeric_limits<T>::min();
    case 1: return std::numeric_limits<T>::max();
    default: return static_cast<T>(random());
    }
}

double some_real(std::mt19937_64& random, bool allow_longest) {
    const double specials[] = {NAN, -NAN, HUGE_VAL, -HUGE_VAL, -0.0, 0.0, DBL_MIN, 4.9e-324, -FLT_MAX, 1e15};
    switch (random() % 4) {
    case 0: return specials[random() % std::size(specials)];
    case 1: return allow_longest ? -DBL_MAX : 1e300;
    default: return std::ldexp(static_cast<double>(static_cast<std::int64_t>(random())), -static_cast<int>(random() % 90));
    }
}

// A text without commas (so the answer splits on them), with or without a
// NUL inside its width.
void some_text(std::mt19937_64& random, unsigned char* field, int width) {
    const int length = random() % 2 ? width : static_cast<int>(random() % width);
    for (int n = 0; n < length; ++n) {
        unsigned char byte = static_cast<unsigned char>(1 + random() % 255);
        field[n] = byte == ',' ? ';' : byte;
    }
    if (length < width) field[length] = '\0';
}

void publish_once(unsigned char* region, std::mt19937_64& random) {
    int longest = 0;
    for (const Field& field : fields) {
        if (client_owned(field.offset)) continue;
        unsigned char* at = region + field.offset;
        auto put = [at](auto value) { std::memcpy(at, &value, sizeof value); };
        switch (field.kind) {
        case Kind::i8: put(some_integer<std::int8_t>(random)); break;
        case Kind::u8: put(some_integer<std::uint8_t>(random)); break;
        case Kind::i16: put(some_integer<std::int16_t>(random)); break;
        case Kind::u16: put(some_integer<std::uint16_t>(random)); break;
        case Kind::i32: put(some_integer<std::int32_t>(random)); break;
        case Kind::u64: put(some_integer<std::uint64_t>(random)); break;
        case Kind::f32: put(static_cast<float>(some_real(random, false))); break;
        // A few of the 318-character reals, never so many that the answer is cut.
        case Kind::f64: put(some_real(random, longest < 40 && ++longest)); break;
        case Kind::text: some_text(random, at, field.width); break;
        }
    }
}

[[noreturn]] void run_publisher(double deadline, long* passes) {
    std::mt19937_64 random(getpid());
    unsigned char* region = Publisher::region().bytes();
    while (seconds_now() < deadline) {
        publish_once(region, random);
        ++*passes;
    }
    _exit(0);
}

std::vector<std::string> split(const char* answer) {
    std::vector<std::string> tokens(1);
    for (const char* p = answer; *p; ++p) {
        if (*p == ',') tokens.emplace_back();
        else tokens.back() += *p;
    }
    return tokens;
}

// The problem with an answer of the whole region, or the empty text.
std::string check_whole_region(const char* answer) {
    if (std::strlen(answer) > 65534) return "answer longer than 65534 characters";
    const std::vector<std::string> tokens = split(answer);
    if (tokens.size() != field_count) return "answer of " + std::to_string(tokens.size()) + " value texts";
    for (std::size_t n = 0; n < field_count; ++n) {
        const Field& field = fields[n];
        const std::string& token = tokens[n];
        const bool ok = field.kind == Kind::text ? token.size() <= field.width
                        : field.kind == Kind::f32 || field.kind == Kind::f64 ? real_form(token, '.')
                                                                            : integer_form(token, field.kind);
        if (!ok) return "field at " + std::to_string(field.offset) + " (" + name_of(field.kind) + "): " + token;
    }
    return "";
}

// The items a client writes in a round, and the value texts they read as.
struct SliceWrite {
    std::string integers, reals, integer_texts, real_texts;
};

SliceWrite slice_write(int client, int round) {
    SliceWrite write;
    for (int k = 0; k < slice_fields; ++k) {
        const int integer = (round * 7919 + k * 104729 + client) * (k % 2 ? -1 : 1);
        char real[64];
        snprintf(real, sizeof real, "%d.%06d", (k % 3 ? -1 : 1) * (round + k), (client * 131 + k * 977 + round) % 1000000);
        const std::string sep = k ? "," : "";
        write.integers += sep + std::to_string(integer);
        write.integer_texts += sep + std::to_string(integer);
        write.reals += sep + real;
        char text[400];
        snprintf(text, sizeof text, "%f", strtod(real, nullptr));
        write.real_texts += sep + text;
    }
    return write;
}

void note_problem(ClientReport* report, const std::string& problem) {
    if (report->first_problem[0] == '\0') snprintf(report->first_problem, sizeof report->first_problem, "%s", problem.c_str());
}

[[noreturn]] void run_client(int client, double deadline, ClientReport* report) {
    const int integer_slice = 0x1800 + 4 * slice_fields * client;
    const int real_slice = 0x1C00 + 8 * slice_fields * client;
    for (int round = 0; round < max_rounds && seconds_now() < deadline; ++round) {
        const std::string problem = check_whole_region(shm_read(0, 1441));
        ++report->region_reads;
        if (!problem.empty()) {
            ++report->malformed;
            note_problem(report, problem);
        }
        const SliceWrite write = slice_write(client, round);
        if (shm_write(integer_slice, slice_fields, write.integers.c_str()) != 0 ||
            shm_write(real_slice, slice_fields, write.reals.c_str()) != 0)
            note_problem(report, "a write failed");
        report->writes += 2;
        report->last_round = round;
        const bool integers_kept = write.integer_texts == shm_read(integer_slice, slice_fields);
        const bool reals_kept = write.real_texts == shm_read(real_slice, slice_fields);
        report->slice_reads += 2;
        if (!integers_kept || !reals_kept) {
            ++report->lost;
            note_problem(report, "own slice read back changed in round " + std::to_string(round));
        }
    }
    _exit(0);
}

// Each client's last write, checked in the region's bytes.
std::string check_last_write(Publisher& region, int client, int round) {
    const SliceWrite write = slice_write(client, round);
    const std::vector<std::string> integers = split(write.integers.c_str()), reals = split(write.reals.c_str());
    for (int k = 0; k < slice_fields; ++k) {
        const int k_bank = slice_fields * client + k;
        const double expected = strtod(reals[k].c_str(), nullptr);
        const double stored = region.get<double>(0x1C00 + 8 * k_bank);
        if (region.get<std::int32_t>(0x1800 + 4 * k_bank) != std::stoi(integers[k]) ||
            std::memcmp(&stored, &expected, sizeof stored) != 0)
            return "client " + std::to_string(client) + " field " + std::to_string(k) + " lost its last write";
    }
    return "";
}

TEST(LoadTest, PublisherAndClientsAtFullSpeed) {
    if (!have_private_shm()) GTEST_SKIP() << "no private /dev/shm: " << private_shm_problem();
    Publisher& region = Publisher::region();
    region.fill(0);
    void* shared = mmap(nullptr, sizeof(ClientReport) * client_count + sizeof(long), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* reports = new (shared) ClientReport[client_count];
    auto* passes = reinterpret_cast<long*>(reports + client_count);
    *passes = 0;

    const double deadline = seconds_now() + load_seconds();
    std::vector<pid_t> processes;
    fflush(nullptr);
    if (const pid_t pid = fork(); pid == 0) run_publisher(deadline, passes);
    else processes.push_back(pid);
    for (int client = 0; client < client_count; ++client) {
        if (const pid_t pid = fork(); pid == 0) run_client(client, deadline, &reports[client]);
        else processes.push_back(pid);
    }
    for (const pid_t pid : processes) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << pid << " status " << status;
    }

    long region_reads = 0, slice_reads = 0, writes = 0;
    for (int client = 0; client < client_count; ++client) {
        const ClientReport& report = reports[client];
        region_reads += report.region_reads;
        slice_reads += report.slice_reads;
        writes += report.writes;
        EXPECT_EQ(report.malformed, 0) << "client " << client << ": " << report.first_problem;
        EXPECT_EQ(report.lost, 0) << "client " << client << ": " << report.first_problem;
        EXPECT_STREQ(report.first_problem, "") << "client " << client;
        ASSERT_GE(report.last_round, 0) << "client " << client << " wrote nothing";
        EXPECT_EQ(check_last_write(region, client, report.last_round), "");
    }
    EXPECT_GT(*passes, 0);
    printf("load: %ld publisher passes; %d clients: %ld whole-region reads, %ld slice read-backs, %ld slice writes\n",
           *passes, client_count, region_reads, slice_reads, writes);
    munmap(shared, sizeof(ClientReport) * client_count + sizeof(long));
}

}  // namespace
}  // namespace tavoshm::test
