// The read path: the walk over consecutive fields, the bounded append, and
// the clients' read entry with its answer buffer.
#include <string.h>

#include "field_table.h"
#include "region.h"
#include "tavoshm.h"
#include "value_text.h"

namespace tavoshm {
namespace {

constexpr int answer_size = 65536;
char buf_answer[answer_size];

// Appends as stradd does, but keeps the text's end, so that an answer of n
// fields costs time linear in its length instead of a strlen per field.
struct Appender {
    char* out;
    int size;
    int length;

    // size - 1 only for a positive size: INT_MIN - 1 would overflow.
    bool full() const { return size <= 0 || length >= size - 1; }

    // Adds up to the room left; the terminator comes with terminate().
    void append(const char* text, int n) {
        if (full()) return;
        if (n > size - 1 - length) n = size - 1 - length;
        memcpy(out + length, text, n);
        length += n;
    }

    void terminate() { out[length] = '\0'; }
};

// strlen that never reads past the buffer: a text without a NUL in `size`
// bytes counts as full. The empty text, as every shm_read begins, costs no
// call.
int text_length(const char* text, int size) {
    if (size <= 0 || text[0] == '\0') return 0;
    return static_cast<int>(strnlen(text, size));
}

// The fields of a run that were not formed straight into the text: where
// their kind's longest text might not fit, and the last field of a walk
// into a caller's buffer. Each is formed apart and appended as stradd
// would, so that nothing is stored past the text's end. False once full.
[[gnu::noinline]] bool append_apart(Appender& answer, const Run& run, const unsigned char* at, int n, RealForm& reals) {
    for (int k = 0; k < n; ++k, at += run.width) {
        char text[value_text_size];
        answer.append(text, static_cast<int>(value_text(run.kind, run.width, at, text, reals) - text));
        if (answer.full()) return false;
    }
    return true;
}

// Where a walk fills a caller's buffer, nothing may be stored past its text.
// The library's own answer buffer has no such bytes to keep.
enum class Past { kept, free };

// Appends the value texts of `count` fields (at least one) from the field at
// `addr` to the text of `answer`, which is not full, a run at a time: every
// field of a run that can be formed straight into the text is. Leaves the
// text unterminated.
[[gnu::always_inline]] inline void walk(int addr, int count, Appender& answer, const unsigned char* mapped, Past past) {
    Place place = locate(addr);
    if (!place.found()) return;
    char* const out = answer.out;
    StraightText text{out + answer.length, out + answer.size - 1, {}};
    int left = count > 1 ? count : 1;
    for (const Run* run = &runs[place.run];; ++run, place.index = 0) {
        const int n = left < run->count - place.index ? left : run->count - place.index;
        left -= n;
        const bool ends_walk = left == 0 || run == &runs.back();
        const unsigned char* at = mapped + run->offset + place.index * run->width;
        const int formed = run_texts(run->kind, run->width, at, n - (ends_walk && past == Past::kept), text);
        if (formed < n) {
            answer.length = static_cast<int>(text.end - out);
            const bool room_left = append_apart(answer, *run, at + formed * run->width, n - formed, text.reals);
            text.end = out + answer.length;
            if (!room_left) return;
        }
        if (ends_walk) break;
    }
    answer.length = static_cast<int>(text.end - out);
}

}  // namespace
}  // namespace tavoshm

using namespace tavoshm;

extern "C" {

char* stradd(char* dst, const char* src, int size) {
    if (!dst || !src) return dst;
    Appender appender{dst, size, text_length(dst, size)};
    if (appender.full()) return dst;
    appender.append(src, static_cast<int>(strnlen(src, size - 1 - appender.length)));
    appender.terminate();
    return dst;
}

int shm_access_fnc(int addr, int count, char* out, int size) {
    if (!out) return 0;
    const unsigned char* mapped = region();
    if (!mapped) return 0;
    Appender answer{out, size, text_length(out, size)};
    // Once full, nothing more can be appended: the walk would read fields
    // only to drop them.
    if (answer.full()) return 0;
    walk(addr, count, answer, mapped, Past::kept);
    answer.terminate();
    return 0;
}

const char* shm_read(int addr, int count) {
    buf_answer[0] = '\0';
    if (count <= 0) return buf_answer;
    const unsigned char* mapped = region();
    if (!mapped) return buf_answer;
    Appender answer{buf_answer, answer_size, 0};
    walk(addr, count, answer, mapped, Past::free);
    // The text without its last character: the comma after the last value.
    buf_answer[answer.length > 0 ? answer.length - 1 : 0] = '\0';
    return buf_answer;
}

}  // extern "C"
