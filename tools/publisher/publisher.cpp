// tavoshm-publisher: a stand-in for the real publisher, so that a client can
// be tried on a machine without it. Creates "/shm_tavo", sizes it, fills every
// field with a value that tells its own offset, optionally keeps a few values
// moving, and removes the object when stopped. Bytes are placed here with
// memcpy at the field table's offsets, never through libtavoshm.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "args.h"
#include "stop_signals.h"
#include "region_map.h"
#include "report.h"

namespace {

using tavoshm::object_name;

struct Settings {
    mode_t mode = 0600;
    bool mode_given = false;
    bool force = false;
    double live_hz = 0;  // 0: the values stay as filled
};

// Permission bits only, in octal digits and nothing else: a set-id or sticky
// bit is no permission of a shared-memory object.
mode_t mode_of(const std::string& text) {
    const bool octal = !text.empty() && text.size() <= 12 && text.find_first_not_of("01234567") == std::string::npos;
    const unsigned long mode = octal ? std::strtoul(text.c_str(), nullptr, 8) : ULONG_MAX;
    if (mode > 0777)
        throw cli::UsageError{"bad --mode '" + text + "': give octal permissions, 0 to 0777 (no set-id or sticky bits)"};
    return static_cast<mode_t>(mode);
}

// A decimal number: strtod alone would also take white space before it, hex
// and "inf".
double rate_of(const std::string& text) {
    char* end = nullptr;
    const bool decimal = text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    const double hz = decimal ? std::strtod(text.c_str(), &end) : 0;
    if (!decimal || text.empty() || *end != '\0' || !(hz >= 0.01 && hz <= 1000))
        throw cli::UsageError{"bad --live '" + text + "': give 0.01 to 1000 changes a second"};
    return hz;
}

Settings settings_of(const cli::Args& args) {
    Settings settings;
    settings.force = args.has("--force");
    if (const std::string* mode = args.value("--mode")) {
        settings.mode = mode_of(*mode);
        settings.mode_given = true;
    }
    if (const std::string* rate = args.value("--live")) settings.live_hz = rate_of(*rate);
    return settings;
}

template <typename T>
void put(unsigned char* region, int offset, T value) {
    std::memcpy(region + offset, &value, sizeof value);
}

void put_text(unsigned char* region, const tavoshm::Field& field, const char* text) {
    std::memset(region + field.offset, 0, field.width);
    std::memcpy(region + field.offset, text, std::min<std::size_t>(std::strlen(text), field.width - 1));
}

// The system block's two texts name the demo; every other text says where
// it lies.
std::string text_for(int offset) {
    constexpr tavoshm::Row system_texts = tavoshm::map::system_texts;
    static_assert(system_texts.count == 2);
    if (offset == system_texts.offset) return "tavo demo station";
    if (offset == system_texts.offset + system_texts.width) return "stand-in publisher";
    char text[32];
    std::snprintf(text, sizeof text, "demo text at 0x%04X", offset);
    return text;
}

void fill(unsigned char* region) {
    using tavoshm::Kind;
    for (const tavoshm::Field& field : tavoshm::fields) {
        const int at = field.offset;
        switch (field.kind) {
        case Kind::i8: put<std::int8_t>(region, at, static_cast<std::int8_t>(-(at % 100) - 1)); break;
        case Kind::u8: put<std::uint8_t>(region, at, static_cast<std::uint8_t>(at & 0xFF)); break;
        case Kind::i16: put<std::int16_t>(region, at, static_cast<std::int16_t>(-at)); break;
        case Kind::u16: put<std::uint16_t>(region, at, static_cast<std::uint16_t>(at)); break;
        case Kind::i32: put<std::int32_t>(region, at, at); break;
        case Kind::u64: put<std::uint64_t>(region, at, static_cast<std::uint64_t>(at) * 1000000000000ULL); break;
        case Kind::f32: put<float>(region, at, static_cast<float>(at) + 0.5f); break;
        case Kind::f64: put<double>(region, at, at + 0.25); break;
        case Kind::text: put_text(region, field, text_for(at).c_str()); break;
        }
    }
}

double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// Fields outside the writable banks, so that the values clients write stay.
constexpr bool field_is(int offset, tavoshm::Kind kind) {
    for (const tavoshm::Field& field : tavoshm::fields)  // no pointer test: the sanitizers' constant evaluation refuses it
        if (field.offset == offset) return field.kind == kind;
    return false;
}
static_assert(field_is(0x0008, tavoshm::Kind::i32) && field_is(0x00E8, tavoshm::Kind::u64) &&
              field_is(0x0710, tavoshm::Kind::f32));

void move_values(unsigned char* region, std::int32_t tick, const timespec& start) {
    const double elapsed = seconds_since(start);
    put<std::int32_t>(region, 0x0008, tick);
    put<std::uint64_t>(region, 0x00E8, static_cast<std::uint64_t>(elapsed * 1000));
    put<float>(region, 0x0710, static_cast<float>(std::sin(elapsed)));
}

// An empty object is what a client's first call leaves when it comes before
// any publisher: no publisher owns it, so it is taken over as if created
// here. Returns its descriptor, or -1 with errno EEXIST for any other object.
int empty_object_left_by_client() {
    const int fd = shm_open(object_name, O_RDWR, 0);
    struct stat info;
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
        report::sayf("taking over the empty %s that a client left", object_name);
        return fd;
    }
    if (fd >= 0) close(fd);
    errno = EEXIST;
    return -1;
}

// Creates the object, or opens the existing one with --force. Sets
// `created` when this process made it.
int open_object(const Settings& settings, bool& created) {
    int fd = shm_open(object_name, O_RDWR | O_CREAT | O_EXCL, settings.mode);
    created = fd >= 0;
    bool taken_over = false;
    if (fd < 0 && errno == EEXIST && (fd = empty_object_left_by_client()) >= 0) created = taken_over = true;
    if (fd < 0 && errno == EEXIST) {
        if (!settings.force) {
            report::sayf("%s already exists; a publisher may own it, so it is left alone.\n"
                         "Stop that publisher, or pass --force to take the object over.",
                         object_name);
            return -1;
        }
        fd = shm_open(object_name, O_RDWR, 0);
    }
    if (fd < 0) {
        report::sayf("can't open %s: %s", object_name, std::strerror(errno));
        return -1;
    }
    // The umask would narrow the mode asked for.
    if ((created || settings.mode_given) && fchmod(fd, settings.mode) != 0) {
        if (taken_over && errno == EPERM) {
            report::sayf("%s belongs to another user; its mode stays", object_name);
            return fd;
        }
        report::sayf("can't set the mode of %s: %s", object_name, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Sizes the object and allocates its pages now, so that a full /dev/shm is an
// error here and not a SIGBUS in a client later.
unsigned char* size_and_map(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || (info.st_size < tavoshm::region_size && ftruncate(fd, tavoshm::region_size) != 0)) {
        report::sayf("can't size %s: %s", object_name, std::strerror(errno));
        return nullptr;
    }
    if (const int error = posix_fallocate(fd, 0, tavoshm::region_size); error != 0) {
        report::sayf("can't allocate %d bytes for %s: %s", tavoshm::region_size,
                     object_name, std::strerror(error));
        return nullptr;
    }
    void* mapped = mmap(nullptr, tavoshm::region_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        report::sayf("can't map %s: %s", object_name, std::strerror(errno));
        return nullptr;
    }
    return static_cast<unsigned char*>(mapped);
}

// Waits for SIGINT, SIGTERM or SIGHUP, moving values in between with --live.
// The signals are blocked and taken synchronously: no handler, no race.
void serve(unsigned char* region, const Settings& settings, const sigset_t& stop_signals) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double period = settings.live_hz > 0 ? 1 / settings.live_hz : 0;
    const timespec wait{static_cast<time_t>(period), static_cast<long>((period - std::floor(period)) * 1e9)};
    for (std::int32_t tick = 1;; ++tick) {
        const int signal = settings.live_hz > 0 ? sigtimedwait(&stop_signals, nullptr, &wait)
                                                : sigwaitinfo(&stop_signals, nullptr);
        if (signal > 0) return;
        if (settings.live_hz > 0 && errno == EAGAIN) move_values(region, tick, start);
    }
}

int publish(const cli::Args& args) {
    const Settings settings = settings_of(args);

    const sigset_t stop_signals = cli::block_stop_signals();

    bool created = false;
    const int fd = open_object(settings, created);
    if (fd < 0) return cli::exit_failed;
    unsigned char* region = size_and_map(fd);
    if (!region) {
        if (created) shm_unlink(object_name);
        return cli::exit_failed;
    }
    close(fd);
    fill(region);

    std::printf("%s: publishing %s, %d bytes, pid %d%s; stop with Ctrl-C or SIGTERM\n", report::program(), object_name,
                tavoshm::region_size, static_cast<int>(getpid()), settings.live_hz > 0 ? ", live" : "");
    std::fflush(stdout);

    serve(region, settings, stop_signals);

    shm_unlink(object_name);
    std::printf("%s: stopped, %s removed\n", report::program(), object_name);
    return cli::exit_ok;
}

const cli::Command publisher{
    "tavoshm-publisher",
    {},
    0,
    {{"--mode", "OCTAL", "permissions of the new object, 0 to 0777 (default 0600), whatever the umask"},
     {"--force", nullptr, "take over an existing /shm_tavo instead of refusing"},
     {"--live", "HZ", "change a few values HZ times a second (0.01 to 1000)"}},
    "Creates /shm_tavo (18848 bytes), fills it with a demo pattern and keeps it until SIGINT,\n"
    "SIGTERM or SIGHUP, then removes it. A stand-in for the real publisher.\n"
    "\n"
    "The pattern: every number tells its field's offset. u16 and i32 hold the offset, i16 its\n"
    "negative, i8 -(offset mod 100) - 1, u8 its low byte, f32 and f64 the offset + 0.5 and + 0.25,\n"
    "u64 the offset times 10^12; the texts hold names. With --live the i32 at 8 counts ticks, the\n"
    "u64 at 232 holds milliseconds since start and the f32 at 1808 a sine.",
    publish,
};

// The publisher never loads the library: its second line names the library
// version whose layout it fills, the one built beside it.
constexpr char version[] = "tavoshm-publisher " TAVOSHM_TOOL_VERSION "\nlibtavoshm " TAVOSHM_LIBRARY_VERSION_TEXT
                           " (its layout; the publisher does not load the library)";

}  // namespace

int main(int argc, char** argv) { return cli::run_tool(publisher, version, argc, argv); }
