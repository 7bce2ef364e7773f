// tavoshm record (record.h). The rows of a second gather in memory and go
// out in one write: a reader (or a recording cut by SIGKILL) sees whole
// rows only, and a write the disk can't take in whole is cut back to the
// last whole row before the recording stops.
#include "record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "escape.h"
#include "field_map.h"
#include "field_names.h"
#include "map_choice.h"
#include "field_texts.h"
#include "region_map.h"
#include "region_state.h"
#include "report.h"
#include "utc_time.h"

namespace record {
namespace {

// Rows gathered for at most this long before they are written.
constexpr std::int64_t flush_us = 1000000;

// Set by the signal handler and polled by the waits and the sampling loop, so a stop takes effect
// between steps and never in the middle of a write.
volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

// --trigger NAME>VALUE: a field, how it compares, and with what.
struct Trigger {
    int offset = -1;
    std::string relation;   // > < >= <= = !=
    double value = 0;
    // The last return stands for "!=", since trigger_of lets no other relation through. A NaN
    // fails the five other comparisons and holds for "!=".
    bool holds(double x) const {
        if (relation == ">") return x > value;
        if (relation == "<") return x < value;
        if (relation == ">=") return x >= value;
        if (relation == "<=") return x <= value;
        if (relation == "=") return x == value;
        return x != value;
    }
};

// Output keeps a reference to this, so it must outlive the recording; run holds it on its own
// stack until record returns.
struct Settings {
    std::string path;
    std::vector<int> columns;        // the offsets of FIELD..., in order
    int interval_ms = 100;
    bool changes = false;
    double duration_s = 0;           // 0: until interrupted
    bool triggered = false;
    Trigger trigger;
    double pre_s = 0;
    long long max_bytes = 0;         // 0: never rotated
};

// Takes the whole text or nothing: "5s" leaves end at the 's' and is refused. The ceiling of 1e7
// seconds keeps the later product with 1e6 at 1e13 microseconds, well inside an int64.
double seconds(const std::string& text, const char* what) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(value) || value <= 0 || value > 1e7)
        throw cli::UsageError{std::string("bad ") + what + " '" + text + "': give seconds above 0"};
    return value;
}

// Splits at the first run of comparison characters: "12>=5" gives at 2 and end 4, so the field is
// "12", the relation ">=" and the value "5". The field may be a name of the map too.
Trigger trigger_of(const cli::Args& args, const std::string& text) {
    const std::size_t at = text.find_first_of("<>=!");
    std::size_t end = at == std::string::npos ? at : text.find_first_not_of("<>=!", at);
    Trigger trigger;
    // In turn: no field before the relation, no relation at all, nothing after it. Past this check
    // the value text holds at least one character.
    if (at == 0 || at == std::string::npos || end == std::string::npos)
        throw cli::UsageError{"bad --trigger '" + text + "': give FIELD>VALUE (or <, >=, <=, =, !=)"};
    trigger.relation = text.substr(at, end - at);
    // The run is taken whole, so "=>" or "==" arrives here as one relation and is refused, not
    // read as a shorter one with a strange value.
    if (trigger.relation != ">" && trigger.relation != "<" && trigger.relation != ">=" && trigger.relation != "<=" &&
        trigger.relation != "=" && trigger.relation != "!=")
        throw cli::UsageError{"bad --trigger '" + text + "': " + trigger.relation + " is no comparison"};
    trigger.offset = named::field_offset(args, text.substr(0, at), "--trigger FIELD");
    const std::string value = text.substr(end);
    char* stop = nullptr;
    trigger.value = std::strtod(value.c_str(), &stop);
    if (*stop || !std::isfinite(trigger.value)) throw cli::UsageError{"bad --trigger VALUE '" + value + "'"};
    return trigger;
}

Settings settings_of(const cli::Args& args) {
    Settings settings;
    settings.path = args.operands[0];
    for (std::size_t n = 1; n < args.operands.size(); ++n)
        settings.columns.push_back(named::field_offset(args, args.operands[n], "FIELD"));
    if (const std::string* interval = args.value("--interval"))
        settings.interval_ms = cli::integer(*interval, "--interval MS", 1, 3600000);
    settings.changes = args.has("--changes");
    if (const std::string* duration = args.value("--duration")) settings.duration_s = seconds(*duration, "--duration");
    // Comes before --pre, whose check reads settings.triggered.
    if (const std::string* trigger = args.value("--trigger")) {
        settings.trigger = trigger_of(args, *trigger);
        settings.triggered = true;
    }
    if (const std::string* pre = args.value("--pre")) {
        if (!settings.triggered) throw cli::UsageError{"--pre keeps rows from before a --trigger: give one"};
        settings.pre_s = seconds(*pre, "--pre");
    }
    if (const std::string* bytes = args.value("--max-bytes"))
        settings.max_bytes = cli::integer(*bytes, "--max-bytes N", 4096, INT_MAX);
    // Sampler relies on this check: fields_of takes find_field's pointers without testing them,
    // and slot searches without a bound.
    for (const int offset : settings.columns)
        if (!tavoshm::find_field(offset)) throw cli::UsageError{"no field begins at offset " + std::to_string(offset)};
    if (settings.triggered && !tavoshm::find_field(settings.trigger.offset))
        throw cli::UsageError{"no field begins at --trigger offset " + std::to_string(settings.trigger.offset)};
    return settings;
}

// The fields read at each sample: the columns and the trigger's field, each
// once, ascending (as FieldTexts wants them), and where each column is.
class Sampler {
public:
    Sampler(const Settings& settings, const fieldmap::FieldMap& map) : map_(map), texts_(fields_of(settings)) {
        for (const int offset : settings.columns) columns_.push_back(slot(offset));
        if (settings.triggered) trigger_ = slot(settings.trigger.offset);
    }

    // One read refreshes every field, so the columns and the trigger's value in one turn of the
    // loop come from the same read.
    bool read() { return texts_.read(); }

    // A column's text as the recording shows it: scaled where the map scales it.
    std::string shown(std::size_t slot) const {
        const tavoshm::Field& field = texts_.field(slot);
        const fieldmap::Entry* entry = map_.by_offset(field.offset);
        return entry && entry->has_scale ? fieldmap::scaled_text(*entry, texts_.text(slot)) : texts_.text(slot);
    }

    // A field named Speed with unit rpm and an unnamed one at 20 give "time,Speed (rpm),20". The
    // columns keep the order of the command line, whatever order the fields are read in.
    std::string header() const {
        std::string line = "time";
        for (const std::size_t slot : columns_) {
            const tavoshm::Field& field = texts_.field(slot);
            const fieldmap::Entry* entry = map_.by_offset(field.offset);
            std::string name = entry ? std::string(entry->name) : std::to_string(field.offset);
            if (entry && !entry->unit.empty()) name.append(" (").append(entry->unit).append(")");
            line += "," + escape::csv_cell(name);
        }
        return line + "\r\n";
    }

    // The columns after the time, and whether any differs from the last.
    std::string values(bool& changed) {
        // Compares the joined text as it is shown, without the time. The first call finds last_
        // empty and reports a change, as each column adds at least its comma. Calling it on every
        // sample is sound for --changes: a row left out equals the one before it, so last_ still
        // matches the last row kept.
        std::string line;
        for (const std::size_t slot : columns_) line += "," + escape::csv_cell(shown(slot));
        changed = line != last_;
        last_ = line;
        return line;
    }

    // The trigger compares the scaled value, as the file shows it: a raw 250 that the map scales
    // to 25 is held against 25. A text with no number at its start counts as 0.
    double trigger_value() const { return std::strtod(shown(trigger_).c_str(), nullptr); }

private:
    static std::vector<const tavoshm::Field*> fields_of(const Settings& settings) {
        std::vector<const tavoshm::Field*> fields;
        for (const int offset : settings.columns) fields.push_back(tavoshm::find_field(offset));
        if (settings.triggered) fields.push_back(tavoshm::find_field(settings.trigger.offset));
        // The pointers go into one field table, so sorting them gives the table's order, and it
        // puts duplicates side by side for unique. With fields at 8 and 20, columns 20 and 8 and a
        // trigger on 20 leave the list 8, 20; columns_ is then 1, 0 and trigger_ is 1.
        std::sort(fields.begin(), fields.end());
        fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
        return fields;
    }
    // Ends because fields_of put every offset asked for here into the list.
    std::size_t slot(int offset) const {
        std::size_t n = 0;
        while (texts_.field(n).offset != offset) ++n;
        return n;
    }

    const fieldmap::FieldMap& map_;
    field_texts::FieldTexts texts_;
    std::vector<std::size_t> columns_;
    std::size_t trigger_ = 0;
    std::string last_;
};

// The file: whole rows written at once, rotated to PATH.1 past max_bytes.
class Output {
public:
    Output(const Settings& settings, std::string header) : settings_(settings), header_(std::move(header)) {}
    // Closes without writing: rows still pending reach the file through flush alone, so each way
    // out that should keep them must call it first.
    ~Output() {
        if (fd_ >= 0) close(fd_);
    }

    // Empties an existing file at once, but the header just becomes the first pending text and
    // goes out with the first rows. After a rotation the caller must add the held rows after this
    // call, as it overwrites pending_.
    bool open_file() {
        fd_ = open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return fail("can't open");
        size_ = 0;
        pending_ = header_;
        ++headers_;
        return true;
    }

    // With a limit of 4096, 4000 bytes written, 60 pending and a row of 50, the sum is 4110, so
    // the row is held for the next file. Later rows follow it into held_ until flush, which keeps
    // their order. The last test asks for more than a header in the file: a single row larger than
    // the limit is then written, not rotated forever.
    void add(std::string row) {
        const auto limit = static_cast<unsigned long long>(settings_.max_bytes);
        if (rotate_) {
            held_ += row;
        } else if (limit && size_ + pending_.size() + row.size() > limit && size_ + pending_.size() > header_.size()) {
            rotate_ = true;
            held_ = std::move(row);
        } else {
            pending_ += row;
        }
    }

    // Writes what was gathered; false (said) when the file can't take it.
    bool flush() {
        // The pending rows belong to the old file, so they are written before it is renamed.
        if (!write_pending()) return false;
        if (!rotate_) return true;
        rotate_ = false;
        close(fd_);
        // Keeps the destructor from closing the descriptor a second time if the rename or the open
        // fails.
        fd_ = -1;
        // Replaces an earlier PATH.1, so one older file is kept at most.
        if (std::rename(settings_.path.c_str(), (settings_.path + ".1").c_str()) != 0) return fail("can't rotate");
        if (!open_file()) return false;
        pending_ += held_;
        held_.clear();
        return write_pending();
    }

    // A rotation is due at once, so few rows gather in held_. As flushed_us_ starts at 0, the
    // first recorded sample is written straight away, with the header.
    bool due(std::int64_t now_us) const { return rotate_ || now_us - flushed_us_ >= flush_us; }

private:
    bool write_pending() {
        // Taken before the write, so that a slow disk doesn't stretch the time between flushes.
        flushed_us_ = utc_time::now_us();
        std::size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t wrote = write(fd_, pending_.data() + done, pending_.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                // A write that takes nothing sets no errno, so a full disk is assumed for the
                // message. size_ is still the length before this batch, which makes it the point
                // to cut back to.
                const int error = wrote < 0 ? errno : ENOSPC;
                // A part of a row stays no part of the file.
                if (done > 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0) {}
                // ftruncate may have changed errno, which fail turns into the reason.
                errno = error;
                return fail("can't write");
            }
            done += static_cast<std::size_t>(wrote);
        }
        size_ += pending_.size();
        // Counts line ends, so headers are included; fail subtracts those written. After one
        // rotation, 102 lines with 2 headers are reported as 100 rows. headers_written_ follows
        // headers_ here, after the write, so a header that never reached the disk isn't
        // subtracted.
        for (const char c : pending_) rows_ += c == '\n';
        headers_written_ = headers_;
        pending_.clear();
        return true;
    }

    // Reads errno, so it must come right after the call that failed. Returns false so that callers
    // can return its result.
    bool fail(const char* what) {
        report::sayf("%s %s: %s; stopped after %lld rows", what, settings_.path.c_str(), std::strerror(errno),
                     rows_ - headers_written_);
        return false;
    }

    const Settings& settings_;
    const std::string header_;
    int fd_ = -1;
    unsigned long long size_ = 0;
    std::string pending_, held_;
    bool rotate_ = false;
    std::int64_t flushed_us_ = 0;
    long long rows_ = 0;                            // lines written, headers among them
    long long headers_ = 0, headers_written_ = 0;
};

// Waits, with stat only, until a first library call would attach (it
// would create a missing object). False when interrupted meanwhile.
bool wait_for_region(int interval_ms) {
    std::string why;
    bool said = false;
    const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000L};
    while (!region_state::ready(why)) {
        if (!std::exchange(said, true)) report::sayf("waiting for /shm_tavo (%s)", why.c_str());
        if (interrupted) return false;
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Steps from the previous deadline, not from now, so the time a sample takes doesn't add up as
// drift; after a late sample the next deadlines may already be past and return at once. From 0.9 s
// with 1200 ms, the nanoseconds reach 1100000000: the seconds gain 1 plus a carry of 1, and
// 100000000 remain. The carry must be taken before the remainder.
void sleep_until(timespec& next, int interval_ms) {
    next.tv_nsec += (interval_ms % 1000) * 1000000L;
    next.tv_sec += interval_ms / 1000 + next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    // clock_nanosleep returns its error instead of setting errno. Another signal resumes the wait
    // for the same deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !interrupted) {}
}

int record(const Settings& settings, const fieldmap::FieldMap& map) {
    if (!wait_for_region(settings.interval_ms)) return cli::exit_ok;
    Sampler sampler(settings, map);
    // This first read attaches the region, so it comes before the mapping is looked for and before
    // FILE is opened: a region that can't be attached leaves an existing FILE as it was.
    if (!sampler.read()) return cli::exit_failed;   // the library said why
    region_state::Mapped mapped;
    mapped.find();
    // Built in advance and static, because stop_on_bus_error is given a pointer into it for a
    // later moment.
    static const std::string truncated =
        std::string(report::program()) + ": " + region_state::what_happened(region_state::State::shrunk) + "; stopped\n";
    mapped.stop_on_bus_error(truncated.c_str());

    Output output(settings, sampler.header());
    if (!output.open_file()) return cli::exit_failed;
    std::deque<std::pair<std::int64_t, std::string>> before;   // rows kept for --pre
    bool recording = !settings.triggered;
    std::int64_t started_us = utc_time::now_us();
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    // The first turn uses the sample read above, so it neither sleeps nor reads again.
    for (bool first = true; !interrupted; first = false) {
        if (!first) {
            sleep_until(next, settings.interval_ms);
            if (interrupted) break;
            // Must come before the read: touching pages past the end of a cut object raises a bus
            // error. The rows gathered so far are still written.
            if (mapped.check() == region_state::State::shrunk) {
                std::fputs(truncated.c_str(), stderr);
                output.flush();
                return cli::exit_failed;
            }
            if (!sampler.read()) break;
        }
        const std::int64_t now_us = utc_time::now_us();
        bool changed = false;
        std::string row = utc_time::iso(now_us) + sampler.values(changed) + "\r\n";
        if (!recording) {
            // The current row is kept too, so the row that fires the trigger goes out with the
            // others from before. With --pre 2 at 10 s, rows from 8 s on stay; without --pre, just
            // the current one does.
            before.emplace_back(now_us, row);
            while (!before.empty() && before.front().first < now_us - static_cast<std::int64_t>(settings.pre_s * 1e6))
                before.pop_front();
            // Skips the flush and the duration check as well: nothing is written while waiting,
            // and --duration counts from started_us, set anew when the trigger fires.
            if (!settings.trigger.holds(sampler.trigger_value())) continue;
            report::say("triggered: recording");
            recording = true;
            started_us = now_us;
            // Rows from before the trigger are all written, even with --changes, which filters
            // from the next sample on.
            for (auto& kept : before) output.add(std::move(kept.second));
            before.clear();
        } else if (!settings.changes || changed || first) {
            output.add(std::move(row));
        }
        if (output.due(now_us) && !output.flush()) return cli::exit_failed;
        if (settings.duration_s > 0 && now_us - started_us >= static_cast<std::int64_t>(settings.duration_s * 1e6))
            break;
    }
    // Writes the rows of the last part of a second; if the trigger never fired, this is what puts
    // the header in the file.
    return output.flush() ? cli::exit_ok : cli::exit_failed;
}

}  // namespace

// A null second member marks an option without a value, such as --changes, which settings_of
// queries with has and not value.
std::vector<cli::Option> options() {
    return {
        {"--interval", "MS", "how often to sample, in milliseconds (default 100)"},
        {"--changes", nullptr, "a row only when a field changed since the last row"},
        {"--duration", "S", "stop after S seconds of recording (default: when interrupted)"},
        {"--trigger", "FIELD>VALUE", "start recording when this first holds (also <, >=, <=, =, !=)"},
        {"--pre", "S", "with --trigger, keep the S seconds of rows from before it held"},
        {"--max-bytes", "N", "past N bytes, FILE goes to FILE.1 and a new FILE begins (at least 4096)"},
        fieldmap::map_option,
    };
}

const char help[] =
    "Samples the FIELDs (offsets or names of the map) every --interval and writes FILE as CSV: a\n"
    "header of the fields' names (offsets for unnamed fields) with their units, then a row per\n"
    "sample with its time (ISO 8601, UTC, milliseconds; the wall clock at start carried on by the\n"
    "monotonic clock) and each value, scaled where the map scales it. The rows go out every second\n"
    "in one write, so that a recording cut off at any time holds whole rows only. With --changes a\n"
    "row comes only when a value changed. With --trigger the recording starts when the condition\n"
    "first holds, beginning with the rows of the last --pre seconds. Stops at --duration, or at\n"
    "SIGINT or SIGTERM (exit 0). When FILE can't be written (a full disk) it says so and exits 1,\n"
    "the file ending with its last whole row. Waits for /shm_tavo as watch does." NAMED_FIELDS_HELP;

int run(const cli::Args& args) {
    // The command line is checked in full before the signals, the region or FILE are touched.
    const Settings settings = settings_of(args);
    const fieldmap::FieldMap& map = named::field_map(args);
    // Zeroed flags leave out SA_RESTART, so a signal can make a blocked write return EINTR, which
    // write_pending retries.
    struct sigaction stop {};
    stop.sa_handler = note_interrupt;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    // Must precede record, which builds its bus error message from the program's name.
    report::set_program("tavoshm record");
    return record(settings, map);
}

}  // namespace record
