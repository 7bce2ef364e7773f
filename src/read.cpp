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

    // Also full for a size of 0 or less, INT_MIN included.
    bool full() const { return size <= 0 || length >= size - 1; }

    void append(const char* text, int n) {
        if (full()) return;
        if (n > size - 1 - length) n = size - 1 - length;
        memcpy(out + length, text, n);
        length += n;
        out[length] = '\0';
    }
};

// strlen that never reads past the buffer: a text without a NUL in `size`
// bytes counts as full.
int text_length(const char* text, int size) {
    return size > 0 ? static_cast<int>(strnlen(text, size)) : 0;
}

// Appends the value texts of `count` fields (at least one) from the field at
// `addr`; returns the length of the text in `out` afterwards.
int walk(int addr, int count, char* out, int size, const unsigned char* mapped) {
    Appender answer{out, size, text_length(out, size)};
    const Field* field = find_field(addr);
    if (!field) return answer.length;
    const Field* const last = &fields.back();
    for (;;) {
        char text[value_text_size];
        answer.append(text, format_value(*field, mapped + field->offset, text));
        // Once full, nothing more can be appended: the rest of the walk would
        // read fields only to drop them.
        if (count <= 1 || field == last || answer.full()) break;
        --count;
        ++field;
    }
    return answer.length;
}

}  // namespace
}  // namespace tavoshm

using namespace tavoshm;

extern "C" {

char* stradd(char* dst, const char* src, int size) {
    if (!dst || !src) return dst;
    Appender appender{dst, size, text_length(dst, size)};
    if (!appender.full()) appender.append(src, static_cast<int>(strnlen(src, size - 1 - appender.length)));
    return dst;
}

int shm_access_fnc(int addr, int count, char* out, int size) {
    if (!out) return 0;
    const unsigned char* mapped = region();
    if (mapped) walk(addr, count, out, size, mapped);
    return 0;
}

const char* shm_read(int addr, int count) {
    buf_answer[0] = '\0';
    if (count <= 0) return buf_answer;
    const unsigned char* mapped = region();
    if (!mapped) return buf_answer;
    const int length = walk(addr, count, buf_answer, answer_size, mapped);
    if (length > 0) buf_answer[length - 1] = '\0';
    return buf_answer;
}

}  // extern "C"
