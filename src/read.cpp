// The read path: the walk over consecutive fields, the bounded append, and
// the clients' read entry with its answer buffer.
#include <string.h>

#include "mapping.h"
#include "run_index.h"
#include "tavoshm.h"
#include "value_text.h"

namespace tavoshm {
namespace {

constexpr int answer_size = TAVOSHM_ANSWER_SIZE;
char buf_answer[answer_size];

// Whether the bytes of a buffer after its text must stay as they are: in a
// caller's buffer they must (stradd's promise), the library's own answer
// buffer has none to keep.
enum class Past { kept, free };

// A text being appended to in a buffer of `size` bytes, which it never
// fills: the last byte stays for the terminator, which terminate() stores.
// Every append of the read path goes through here, and here alone lies the
// rule that nothing is stored past the text's end where the bytes past it
// are kept. Value texts are formed straight into the buffer, which spares a
// copy, but an integer text may leave two bytes of scratch after its comma
// that only the next text overwrites (value_text_bytes): so where the bytes
// past the text are kept, the last text of a walk, and any text that might
// not fit whole, is formed apart and appended as stradd would.
class Text {
public:
    Text(char* out, int size, int length, Past past)
        : out_(out), past_(past), text_{out + length, size > 0 ? out + size - 1 : out, RealForm::not_looked_up} {}

    // A size of 0 or less leaves no room at all.
    bool full() const { return text_.end >= text_.limit; }
    int length() const { return static_cast<int>(text_.end - out_); }

    // Up to the room left.
    void append(const char* text, long n) {
        const long room = text_.limit - text_.end;
        if (n > room) n = room;
        if (n <= 0) return;
        memcpy(text_.end, text, n);
        text_.end += n;
    }

    // The value texts of `n` fields of `run` from `at`, the walk's last when
    // `last`. False once the text is full.
    bool append_run(const Run& run, const unsigned char* at, int n, bool last) {
        const int straight = n - (last && past_ == Past::kept);
        const int formed = form_run(run.kind, run.width, at, straight, text_);
        return formed == n || append_apart(run, at + formed * run.width, n - formed);
    }

    void terminate() { *text_.end = '\0'; }

private:
    // The rare path, kept out of the walk.
    [[gnu::noinline]] bool append_apart(const Run& run, const unsigned char* at, int n) {
        for (int k = 0; k < n && !full(); ++k, at += run.width) {
            char value[value_text_size];
            append(value, form_field(run.kind, run.width, at, value, text_.reals) - value);
        }
        return !full();
    }

    char* const out_;
    const Past past_;
    StraightText text_;
};

// strlen that never reads past the buffer: a text without a NUL in `size`
// bytes counts as full. The empty text, as every shm_read begins, costs no
// call.
int text_length(const char* text, int size) {
    if (size <= 0 || text[0] == '\0') return 0;
    return static_cast<int>(strnlen(text, size));
}

// Appends the value texts of `count` fields (at least one) from the field at
// `place` to `text`, a run at a time, and leaves it unterminated. Inlined
// into both callers, so that the answer buffer's constants fold into
// shm_read's.
[[gnu::always_inline]] inline void walk(Place place, int count, Text& text, const unsigned char* mapped) {
    int left = count > 1 ? count : 1;
    for (const Run* run = &runs[place.run];; ++run, place.index = 0) {
        const int n = left < run->count - place.index ? left : run->count - place.index;
        left -= n;
        const bool last = left == 0 || run == &runs.back();
        if (!text.append_run(*run, mapped + run->offset + place.index * run->width, n, last) || last) return;
    }
}

// How many fields of each kind the answer buffer holds with room for their
// longest texts.
constexpr auto answer_holds = [] {
    std::array<std::uint16_t, static_cast<int>(Kind::text) + 1> holds{};
    for (int kind = 0; kind < static_cast<int>(holds.size()); ++kind)
        holds[kind] = static_cast<std::uint16_t>((answer_size - 1) / value_text_bytes(static_cast<Kind>(kind)));
    return holds;
}();

// The answer of `count` fields from `place` into buf_answer, unterminated,
// through the walk; returns its end. Apart from shm_read, which then needs
// no registers or stack of the walk's for its usual small read.
[[gnu::noinline]] char* walk_answer(int run, int index, int count, const unsigned char* mapped) {
    Text text(buf_answer, answer_size, 0, Past::free);
    walk({run, index}, count, text, mapped);
    return buf_answer + text.length();
}

// The same, formed in one loop with no room test where the read stays in
// the run of its first field, as most small reads do, with room for its
// longest texts.
char* answer(Place place, int count, const unsigned char* mapped) {
    const Run& run = runs[place.run];
    if (count > run.count - place.index || count > answer_holds[static_cast<int>(run.kind)])
        return walk_answer(place.run, place.index, count, mapped);
    return form_run_straight(run.kind, run.width, mapped + run.offset + place.index * run.width, count, buf_answer);
}

}  // namespace
}  // namespace tavoshm

using namespace tavoshm;

extern "C" {

char* stradd(char* dst, const char* src, int size) {
    if (!dst || !src) return dst;
    Text text(dst, size, text_length(dst, size), Past::kept);
    if (text.full()) return dst;
    text.append(src, strnlen(src, size - 1 - text.length()));
    text.terminate();
    return dst;
}

int shm_access_fnc(int addr, int count, char* out, int size) {
    if (!out) return 0;
    const unsigned char* mapped = mapping();
    if (!mapped) return 0;
    Text text(out, size, text_length(out, size), Past::kept);
    // Once full, nothing more can be appended: the walk would read fields
    // only to drop them.
    if (text.full()) return 0;
    if (const Place place = locate(addr); place.found()) walk(place, count, text, mapped);
    text.terminate();
    return 0;
}

const char* shm_read(int addr, int count) {
    buf_answer[0] = '\0';
    if (count <= 0) return buf_answer;
    const unsigned char* mapped = mapping();
    if (!mapped) return buf_answer;
    const Place place = locate(addr);
    if (!place.found()) return buf_answer;
    // The text without its last character: the comma after the last value.
    // A field was found, so the answer holds at least its value text.
    answer(place, count, mapped)[-1] = '\0';
    return buf_answer;
}

}  // extern "C"
