// The gate before a write: checks a request's credentials without letting a
// flood of wrong ones keep the right ones out.
//   - A header that verified is remembered for a few minutes, as a keyed
//     digest (a key drawn at start, in memory only), so that its next
//     writes skip bcrypt and every queue.
//   - Other checks wait their turn for the one checker thread in a bounded
//     queue (a few places per address); when it is full the request is told
//     to come back.
//   - A failed check's answer is held back, longer for each recent failure
//     from the same address, so that a guesser slows itself down and never
//     the checks of others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "users.h"

namespace http {

class Credentials {
public:
    // Told the outcome of a queued check, from the checker thread: whether
    // the header named a user with its password, and the user it named.
    using Done = std::function<void(bool ok, const std::string& user)>;

    explicit Credentials(const Users& users);
    ~Credentials();

    void start();
    // Tells every check still waiting "not checked" (ok false, user "").
    void stop();

    // The user of a header that verified within remember_s, or "".
    std::string remembered(std::string_view authorization);
    // Queues a check for a client at `address`: false when the queue (or the
    // address's share of it) is full.
    bool queue(std::string authorization, const std::string& address, Done done);

    static constexpr double remember_s = 300;
    static constexpr std::size_t largest_queue = 32;
    static constexpr std::size_t largest_queue_per_address = 8;
    // A failure's answer waits first_delay_s, twice that after the next
    // failure from its address, up to longest_delay_s; an address quiet for
    // forget_s starts again.
    static constexpr double first_delay_s = 0.25;
    static constexpr double longest_delay_s = 8;
    static constexpr double forget_s = 60;

private:
    struct Digest {
        std::uint64_t a, b;
        auto operator<=>(const Digest&) const = default;
    };
    struct Check {
        std::string authorization, address;
        Done done;
    };
    struct Failures {
        unsigned count = 0;
        double last_s = 0;
    };

    Digest digest_of(std::string_view authorization) const;
    void run();
    void check_one(std::unique_lock<std::mutex>& lock);
    void answer_due(std::unique_lock<std::mutex>& lock);
    void note_failure(const std::string& user, double now_s);

    const Users& users_;
    std::uint64_t key_[4];           // two SipHash keys, drawn at start

    std::mutex mutex_;               // guards what follows
    std::condition_variable wake_;
    std::map<Digest, std::pair<std::string, double>> remembered_;   // user, until
    std::deque<Check> queue_;
    std::multimap<double, std::pair<std::string, Done>> held_;   // failures' answers by when due
    std::map<std::string, Failures> failures_;
    unsigned unlogged_failures_ = 0;
    double last_logged_s_ = -1e9;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace http
