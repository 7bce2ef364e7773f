// Users and their bcrypt hashes (users.h).
#include "users.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace http {
namespace {

constexpr std::size_t largest_file = 1 << 20;

bool is_bcrypt(std::string_view hash) {
    // A bcrypt hash string is always 60 characters: 7 for the prefix and cost, 22 of salt, 31 of
    // digest.
    return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// Compares in a time that depends on the lengths alone.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Collects the differing bits of every byte rather than returning at the first, so the time
    // does not show how much of the start matched.
    for (std::size_t n = 0; n < a.size(); ++n) differ |= static_cast<unsigned char>(a[n] ^ b[n]);
    return differ == 0;
}

bool crypt_matches(const std::string& password, const std::string& hash) {
    // crypt_data is large (tens of kilobytes): not on the server's stacks.
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt_r takes the variant, cost and salt from its
    // beginning and returns a complete hash string, which equals the stored one only for the right
    // password. Failure shows as null or as a string beginning with '*'.
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    const bool match = result && result[0] != '*' && same(result, hash);
    // explicit_bzero, since the compiler may drop a plain memset of memory that is freed right
    // after.
    explicit_bzero(data.get(), sizeof *data);
    return match;
}

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Each group of four characters gathers 24 bits, written out as up to three bytes. "TQ==" has T =
// 19 and Q = 16, and the two pads shift in zeros, so the top byte is 77, 'M', and the other two
// are left out. Empty text decodes to nothing and is true. On false, `out` may hold the groups
// decoded so far.
bool base64_decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int padding = 0;
        unsigned bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[at + k];
            // Padding counts only in the last group, as its fourth character or as its third and
            // fourth together. Any other '=' falls through to value_of, which gives -1, and is
            // refused.
            if (c == '=' && last && k >= 2 && (k == 3 || text[at + 3] == '=')) {
                ++padding;
                bits <<= 6;
                continue;
            }
            const int value = value_of(c);
            if (value < 0 || padding) return false;
            bits = bits << 6 | static_cast<unsigned>(value);
        }
        out += static_cast<char>(bits >> 16 & 0xFF);
        if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return true;
}

bool Users::load(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        // The message is built before close(), which could overwrite errno.
        error = path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= largest_file) text.append(buffer, got);
    close(fd);
    if (got < 0 || text.size() > largest_file) {
        error = path + ": " + (got < 0 ? std::strerror(errno) : "larger than 1 MiB");
        return false;
    }
    int line_number = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        // A last line without a newline ends at the text's end; `begin` then lands one past it and
        // the loop stops.
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        // Counted before blank lines and comments are skipped, so that an error names the line as
        // an editor shows it.
        ++line_number;
        // Blanks around a line (an editor's indent, a CR of CRLF) are no
        // part of it.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        // For " ann:h\r" `first` is 1 and the last kept index is 5, so the length is 5 + 1 - 1 =
        // 5: "ann:h".
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        if (line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        const std::string where = path + ":" + std::to_string(line_number) + ": ";
        if (colon == 0 || colon == std::string::npos) {
            error = where + "not a line user:hash";
            return false;
        }
        // Both neighbours can be read: colon 0 was refused above, and for a colon at the line's
        // end `line[colon + 1]` is the string's terminating null, which the hash check then
        // refuses as an empty hash.
        if (line[colon - 1] == ' ' || line[colon - 1] == '\t' || line[colon + 1] == ' ' || line[colon + 1] == '\t') {
            error = where + "blanks around the ':' (write user:hash)";
            return false;
        }
        User user{line.substr(0, colon), line.substr(colon + 1)};
        if (!is_bcrypt(user.hash)) {
            error = where + "the hash of " + user.name + " is no bcrypt hash ($2a$, $2b$ or $2y$; htpasswd -B makes one)";
            return false;
        }
        // Names stay unique, so check() has at most one hash to hold a name against.
        for (const User& other : users_)
            if (other.name == user.name) {
                error = where + "user " + user.name + " is given twice";
                return false;
            }
        users_.push_back(std::move(user));
    }
    // Wipes the hashes of the whole file from the buffer; the copies kept are those in users_.
    explicit_bzero(text.data(), text.size());
    if (users_.empty()) {
        error = path + ": no user in the file";
        return false;
    }
    // A real hash of the file rather than a made-up one: the cost is part of the hash, so a check
    // against the decoy takes the work of one for the first user. It needs the test for an empty
    // list above.
    decoy_hash_ = users_.front().hash;
    return true;
}

bool Users::check(std::string_view authorization, std::string& user) const {
    user.clear();
    // The length is tested first because strncasecmp knows nothing of the view's end. The scheme's
    // name matches in either case.
    if (authorization.size() < 6 || strncasecmp(authorization.data(), "Basic ", 6) != 0) return false;
    std::string_view encoded = authorization.substr(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    std::string pair;
    if (!base64_decode(encoded, pair)) return false;
    // The first colon separates, as in load(): a name can't hold one but a password can. "ann:a:b"
    // is user "ann" with password "a:b".
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) {
        explicit_bzero(pair.data(), pair.size());
        return false;
    }
    user = pair.substr(0, colon);
    std::string password = pair.substr(colon + 1);
    // The decoded pair holds the password in clear, so it is wiped as soon as it is split, and the
    // password after its check.
    explicit_bzero(pair.data(), pair.size());
    const User* found = nullptr;
    for (const User& candidate : users_)
        if (candidate.name == user) found = &candidate;
    // An unknown user still costs one bcrypt check, so that the answer's time
    // tells nothing of which names exist.
    const bool match = crypt_matches(password, found ? found->hash : decoy_hash_) && found;
    explicit_bzero(password.data(), password.size());
    return match;
}

}  // namespace http
