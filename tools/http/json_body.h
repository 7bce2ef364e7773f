// The body of a write request: one flat JSON object whose members are
// strings or numbers, {"offset": 6144, "text": "1,2,3"}. Nothing deeper is
// taken: an array, an object, true, false or null as a member is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

// Members by name, each value's text: a string's decoded (UTF-8), a
// number's as written. False with `error` set on anything else: a body
// that is no UTF-8, a control character or a lone surrogate in a string, a
// number with a leading zero, a member given twice ("the body gives NAME
// twice"), bytes after the object.
bool parse_flat_object(std::string_view text, std::map<std::string, std::string>& members, std::string& error);

}  // namespace http
