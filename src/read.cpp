// The read path: the walk over consecutive fields, the bounded append, and
// the clients' read entry with its answer buffer.
#include <string.h>

#include "run_index.h"
#include "region.h"
#include "tavoshm.h"
#include "value_text.h"

namespace tavoshm {
namespace {

constexpr int answer_size = TAVOSHM_ANSWER_SIZE;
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
// would, so that nothing is stored past the text's end. Kept out of the
// walk: it is the rare path. False once the text is full.
[[gnu::noinline]] bool append_apart(char* out, int size, StraightText& text, const Run& run, const unsigned char* at,
                                    int n) {
    Appender answer{out, size, static_cast<int>(text.end - out)};
    for (int k = 0; k < n && !answer.full(); ++k, at += run.width) {
        char value[value_text_size];
        answer.append(value, static_cast<int>(value_text(run.kind, run.width, at, value, text.reals) - value));
    }
    text.end = out + answer.length;
    return !answer.full();
}

// Where a walk fills a caller's buffer, nothing may be stored past its text.
// The library's own answer buffer has no such bytes to keep.
enum class Past { kept, free };

// Appends the value texts of `count` fields (at least one) from the field at
// `addr` to the text of `length` characters in `out`, a buffer of `size`
// bytes that it does not fill, a run at a time: every field of a run that
// can be formed straight into the text is. Returns the text's new length,
// and leaves it unterminated. Inlined into both callers, so that the answer
// buffer's constants fold into shm_read's.
[[gnu::always_inline]] inline int walk(int addr, int count, char* out, int length, int size,
                                       const unsigned char* mapped, Past past) {
    Place place = locate(addr);
    if (!place.found()) return length;
    StraightText text{out + length, out + size - 1, {}};
    int left = count > 1 ? count : 1;
    for (const Run* run = &runs[place.run];; ++run, place.index = 0) {
        const int n = left < run->count - place.index ? left : run->count - place.index;
        left -= n;
        const bool ends_walk = left == 0 || run == &runs.back();
        const unsigned char* at = mapped + run->offset + place.index * run->width;
        const int formed = run_texts(run->kind, run->width, at, n - (ends_walk && past == Past::kept), text);
        if (formed < n && !append_apart(out, size, text, *run, at + formed * run->width, n - formed)) break;
        if (ends_walk) break;
    }
    return static_cast<int>(text.end - out);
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
    answer.length = walk(addr, count, out, answer.length, size, mapped, Past::kept);
    answer.terminate();
    return 0;
}

const char* shm_read(int addr, int count) {
    buf_answer[0] = '\0';
    if (count <= 0) return buf_answer;
    const unsigned char* mapped = region();
    if (!mapped) return buf_answer;
    const int length = walk(addr, count, buf_answer, 0, answer_size, mapped, Past::free);
    // The text without its last character: the comma after the last value.
    buf_answer[length > 0 ? length - 1 : 0] = '\0';
    return buf_answer;
}

}  // extern "C"
