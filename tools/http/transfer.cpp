// Compression and validators (transfer.h).
#include "transfer.h"

#include <strings.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace http {
namespace {

// zlib's window bits for a gzip wrapper rather than zlib's own.
constexpr int gzip_window_bits = 15 + 16;

// The trimmed text between separators of a header list, one at a time.
std::string_view next_item(std::string_view& list) {
    // Without a comma `find` gives npos: `substr` then takes the whole rest and the list becomes
    // empty, which is what ends the callers' loops. Two commas in a row yield an empty item, which
    // matches nothing in either caller.
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    return item;
}

// Whether a coding's parameters say q=0 (not acceptable).
bool refused(std::string_view parameters) {
    const std::size_t q = parameters.find("q=");
    if (q == std::string_view::npos) return false;
    // Leading zeros and dots are stripped, so only a zero weight leaves nothing: "q=0.000" ends up
    // empty and is refused, "q=0.5" leaves "5" and is accepted. No q at all means acceptable.
    std::string_view value = parameters.substr(q + 2);
    while (!value.empty() && (value.front() == '0' || value.front() == '.')) value.remove_prefix(1);
    return value.empty() || value.front() == ';' || value.front() == ' ';
}

}  // namespace

std::string gzip(const std::string& body, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound's worst case for this stream and size lets the single Z_FINISH call below take
    // the whole body; no loop for more output is needed.
    std::string out(deflateBound(&stream, body.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

bool accepts_gzip(const char* accept_encoding) {
    if (!accept_encoding) return false;
    std::string_view list = accept_encoding;
    bool any = false;
    while (!list.empty()) {
        const std::string_view item = next_item(list);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = item.substr(0, semicolon);
        const std::string_view parameters = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        const bool named = coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0;
        // gzip by name decides at once, wherever it stands, while "*" is only remembered for a
        // list that never names it: "gzip;q=0, *" gives false and "*;q=0, gzip" gives true.
        if (named) return !refused(parameters);
        if (coding == "*") any = !refused(parameters);
    }
    return any;
}

bool names_etag(const char* if_none_match, const std::string& etag) {
    if (!if_none_match) return false;
    std::string_view list = if_none_match;
    while (!list.empty()) {
        std::string_view item = next_item(list);
        if (item == "*") return true;
        // Weak comparison: W/"x" and "x" count as the same validator.
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == etag) return true;
    }
    return false;
}

std::string etag_of(const std::string& body) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const unsigned char byte : body) hash = (hash ^ byte) * 0x100000001b3u;
    // Two quotes, 16 hex digits and the terminator take 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

Cached make_cached(std::string body, const char* type, const char* cache_control) {
    Cached cached;
    cached.etag = etag_of(body);
    if (body.size() >= smallest_compressed) {
        cached.gzipped = gzip(body, Z_BEST_COMPRESSION);
        // A failed gzip() is empty as well, so either way an empty `gzipped` means that only the
        // plain form exists.
        if (cached.gzipped.size() >= body.size()) cached.gzipped.clear();
    }
    // Drops the closing quote and puts it back after the suffix: "12ab" becomes "12ab-gzip". The
    // two forms differ in bytes, so a strong validator must differ too.
    if (!cached.gzipped.empty()) cached.gzip_etag = cached.etag.substr(0, cached.etag.size() - 1) + "-gzip\"";
    // Moved only now, since the hash, the compression and the size comparison above all read
    // `body`.
    cached.body = std::move(body);
    cached.type = type;
    cached.cache_control = cache_control;
    return cached;
}

}  // namespace http
