// Who may write: an htpasswd-style file of bcrypt hashes, one "user:hash" a
// line (htpasswd -B makes them), blank lines and lines beginning with # left
// out, blanks and a CR around a line dropped, as the exporter toolkit's
// basic_auth_users holds them. Passwords are
// checked with the C library's crypt_r, which reads $2a$, $2b$ and $2y$.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

class Users {
public:
    // Reads FILE: false with `error` = "FILE:LINE: what is wrong".
    bool load(const std::string& path, std::string& error);
    bool empty() const { return users_.empty(); }

    // Whether an Authorization header ("Basic base64(user:password)") names
    // a user of the file with its password. A user not in the file costs the
    // same time as a wrong password. Fills `user` with the name given.
    bool check(std::string_view authorization, std::string& user) const;

private:
    struct User {
        std::string name, hash;
    };
    std::vector<User> users_;
    std::string decoy_hash_;   // checked against for an unknown user
};

// RFC 4648 base64 (with padding, no line breaks): false on any other byte.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace http
