// How bodies go out: gzip where the client accepts it, and validators
// (ETag) so that a client that holds a body already is answered 304.
#pragma once

#include <cstdint>
#include <string>

namespace http {

// A body fixed for the life of the process (a page file, the layout), with
// its compressed form and validators made once.
struct Cached {
    std::string body;
    std::string gzipped;          // empty where compressing does not pay
    std::string etag, gzip_etag;  // quoted, one per form
    const char* type = "";
    const char* cache_control = "no-cache";
};

// Body, its gzip form and validators; cache_control as Cache-Control says it.
Cached make_cached(std::string body, const char* type, const char* cache_control);

// The gzip member (RFC 1952) of `body` at zlib's `level`; empty when zlib fails.
std::string gzip(const std::string& body, int level);

// Whether an Accept-Encoding header (null: none) accepts gzip.
bool accepts_gzip(const char* accept_encoding);

// Whether an If-None-Match header (null: none) names `etag` (weakly compared).
bool names_etag(const char* if_none_match, const std::string& etag);

// A strong validator of `body`: its 64-bit FNV-1a hash, quoted.
std::string etag_of(const std::string& body);

// Bodies shorter than this go out as they are: gzip's header would eat the gain.
inline constexpr std::size_t smallest_compressed = 1024;

}  // namespace http
