// Texts of the region as the tools show them: quoted for a terminal, or as
// JSON strings. A text field holds whatever bytes a writer put there, so
// neither form lets a byte through that would steer the terminal, and the
// terminal form loses nothing.
#pragma once

#include <string>
#include <string_view>

namespace escape {

// Quoted with " and \ escaped; every other byte that is no UTF-8, and the
// ASCII controls (C0 and DEL), as \xNN; the other code points that a
// terminal acts on or hides (C1 controls, bidirectional and invisible
// formatting characters, line and paragraph separators) as \uNNNN.
std::string for_terminal(std::string_view text);

// A JSON string: the same code points as \uNNNN (\n, \t and the like for
// theirs), and each byte that is no UTF-8 as U+FFFD, which JSON has no way
// around.
std::string json_string(std::string_view text);

// A text as one CSV cell (RFC 4180): quoted, with quotes doubled, where it
// holds a separator, a quote or a line break; as it is otherwise.
std::string csv_cell(std::string_view text);

// Whether every byte belongs to a well-formed UTF-8 sequence (no overlong
// forms, no surrogates), as the two forms above read it.
bool is_utf8(std::string_view text);

}  // namespace escape
