// A flat JSON object (json_body.h), read as RFC 8259 reads it.
#include "json_body.h"

#include <cstdint>

#include "utf8.h"

namespace http {
namespace {

// Reads one flat JSON object in a single forward pass, without building a tree or going back.
// parse_flat_object drives a Reader whose only state is the viewed text and the position at_,
// which moves past whatever is taken. Tokens skip the white space before them, so the caller has
// none to deal with. A failed read can leave at_ and its output part-way, so the parse gives up at
// the first false and drops the Reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    bool at_end() {
        skip_space();
        return at_ == text_.size();
    }
    // The NUL returned at the end of the text is no quote, so a missing value goes on to number()
    // and is refused there.
    char peek() {
        skip_space();
        return at_ < text_.size() ? text_[at_] : '\0';
    }

    bool string(std::string& out) {
        out.clear();
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get refused
            // as control characters.
            const unsigned char c = text_[at_++];
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': if (!code_point(out)) return false; break;
            default: return false;
            }
        }
        return false;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string& out) {
        skip_space();
        const std::size_t begin = at_;
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        // A leading 0 ends the integer part: of "01" only "0" is taken, and the "1" left over
        // fails in the caller, which wants a comma or a brace.
        if (at_ < text_.size() && text_[at_] == '0') ++at_;
        else if (!digits()) return false;
        if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits())) return false;
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        // The text is kept unconverted, so "1e3" stays "1e3" and nothing is rounded or overflows
        // here.
        out.assign(text_.substr(begin, at_ - begin));
        return true;
    }

private:
    bool digits() {
        const std::size_t begin = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > begin;
    }

    bool hex4(std::uint32_t& value) {
        if (at_ + 4 > text_.size()) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else return false;
        }
        return true;
    }

    // \uXXXX, a surrogate pair as one code point; a lone surrogate is refused.
    bool code_point(std::string& out) {
        std::uint32_t value;
        if (!hex4(value)) return false;
        if (value >= 0xDC00 && value <= 0xDFFF) return false;
        if (value >= 0xD800 && value <= 0xDBFF) {
            std::uint32_t low;
            if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, the low half adds
            // 0x200, and with 0x10000 the sum is 0x1F600.
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, value);
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool parse_flat_object(std::string_view text, std::map<std::string, std::string>& members, std::string& error) {
    members.clear();
    Reader reader(text);
    if (!utf8::valid(text)) {
        error = "the body is no UTF-8";
        return false;
    }
    // Set ahead, so that each plain return below carries it; a repeated member replaces it and
    // success clears it.
    error = "the body is no JSON object of strings and numbers";
    if (!reader.take('{')) return false;
    if (!reader.take('}')) {
        // A comma must be followed by another member: {"a": 1,} fails because string() finds no
        // quote. Only {} skips the loop.
        do {
            std::string name, value;
            if (!reader.string(name) || !reader.take(':')) return false;
            const bool ok = reader.peek() == '"' ? reader.string(value) : reader.number(value);
            if (!ok) return false;
            if (!members.emplace(name, value).second) {
                error = "the body gives \"" + name + "\" twice";
                return false;
            }
        } while (reader.take(','));
        if (!reader.take('}')) return false;
    }
    if (!reader.at_end()) return false;
    error.clear();
    return true;
}

}  // namespace http
