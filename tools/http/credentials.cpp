// The credentials' gate (credentials.h).
#include "credentials.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "escape.h"
#include "feed.h"

namespace http {
namespace {

constexpr std::size_t largest_remembered = 64;
// Refusals are logged once, then at most once this often with their count.
constexpr double log_every_s = 10;

std::uint64_t rotate(std::uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

void sip_round(std::uint64_t v[4]) {
    v[0] += v[1], v[1] = rotate(v[1], 13), v[1] ^= v[0], v[0] = rotate(v[0], 32);
    v[2] += v[3], v[3] = rotate(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotate(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotate(v[1], 17), v[1] ^= v[2], v[2] = rotate(v[2], 32);
}

// SipHash-2-4: a keyed digest that tells nothing of its input or its key.
std::uint64_t siphash(const std::uint64_t key[2], std::string_view text) {
    std::uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                          key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
    const auto mix = [&v](std::uint64_t word) {
        v[3] ^= word;
        sip_round(v), sip_round(v);
        v[0] ^= word;
    };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        for (int k = 7; k >= 0; --k) word = word << 8 | static_cast<unsigned char>(text[at + k]);
        mix(word);
    }
    // The last word holds the 0 to 7 bytes left over, with the low 8 bits of the length on top. A
    // text of 10 bytes gives one full word, then bytes 8 and 9 at the bottom and 10 in the top
    // byte. It is mixed in even when nothing is left over.
    std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
    for (std::size_t k = 0; at + k < text.size(); ++k) last |= std::uint64_t{static_cast<unsigned char>(text[at + k])} << (8 * k);
    mix(last);
    v[2] ^= 0xff;
    for (int n = 0; n < 4; ++n) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

Credentials::Credentials(const Users& users) : users_(users) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(key_);
    // getrandom may give fewer bytes than asked for or be interrupted, so it is called until all
    // 32 bytes of the key are drawn.
    while (got < sizeof key_) {
        const ssize_t n = getrandom(bytes + got, sizeof key_ - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
}

// The checker thread reads key_ in digest_of, so it has to be joined before the key is wiped.
Credentials::~Credentials() {
    stop();
    explicit_bzero(key_, sizeof key_);
}

// Meant for one call per object: assigning over a thread not yet joined ends the process, and
// stopping_ stays set after stop(), so a new thread would finish at once.
void Credentials::start() { thread_ = std::thread([this] { run(); }); }

void Credentials::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Emptied after the join, when the checker can add nothing more to held_. The callbacks run on
    // the caller's thread and outside the lock: mutex_ isn't recursive, so one that called queue()
    // would deadlock.
    std::deque<Check> queued;
    std::multimap<double, std::pair<std::string, Done>> held;
    {
        std::lock_guard lock(mutex_);
        queued.swap(queue_);
        held.swap(held_);
    }
    for (Check& check : queued) check.done(false, "");
    for (auto& [due, failure] : held) failure.second(false, failure.first);
}

// Two keys give 128 bits, which stand alone for the header: remembered_ keeps no text to compare.
Credentials::Digest Credentials::digest_of(std::string_view authorization) const {
    return {siphash(key_, authorization), siphash(key_ + 2, authorization)};
}

std::string Credentials::remembered(std::string_view authorization) {
    const Digest digest = digest_of(authorization);
    std::lock_guard lock(mutex_);
    const auto found = remembered_.find(digest);
    if (found == remembered_.end()) return "";
    // Use doesn't extend the time: it runs from when the header last went through a full check.
    if (found->second.second < now_s()) {
        remembered_.erase(found);
        return "";
    }
    return found->second.first;
}

bool Credentials::queue(std::string authorization, const std::string& address, Done done) {
    std::lock_guard lock(mutex_);
    // Counts only checks still waiting: the one being checked and the answers held back take no
    // place.
    const auto from_address = std::count_if(queue_.begin(), queue_.end(),
                                            [&](const Check& check) { return check.address == address; });
    if (stopping_ || queue_.size() >= largest_queue || static_cast<std::size_t>(from_address) >= largest_queue_per_address)
        return false;
    queue_.push_back({std::move(authorization), address, std::move(done)});
    wake_.notify_all();
    return true;
}

void Credentials::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Done before each check, so that a full queue can't keep a due answer waiting for longer
        // than the check in progress.
        answer_due(lock);
        if (!queue_.empty()) {
            check_one(lock);
            continue;
        }
        if (held_.empty()) wake_.wait(lock);
        else wake_.wait_for(lock, std::chrono::duration<double>(held_.begin()->first - now_s()));
    }
}

// Checks the first of the queue with the lock let go meanwhile: bcrypt takes
// its time on purpose.
void Credentials::check_one(std::unique_lock<std::mutex>& lock) {
    Check check = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::string user;
    const bool ok = users_.check(check.authorization, user);
    // Has to come before the wipe, which leaves only zeros to digest.
    const Digest digest = digest_of(check.authorization);
    explicit_bzero(check.authorization.data(), check.authorization.size());
    lock.lock();
    const double now = now_s();
    if (ok) {
        std::erase_if(remembered_, [now](const auto& entry) { return entry.second.second < now; });
        if (remembered_.size() >= largest_remembered) {
            const auto oldest = std::min_element(remembered_.begin(), remembered_.end(), [](const auto& a, const auto& b) {
                return a.second.second < b.second.second;
            });
            remembered_.erase(oldest);
        }
        remembered_[digest] = {user, now + remember_s};
        lock.unlock();
        check.done(true, user);
        lock.lock();
        return;
    }
    Failures& failures = failures_[check.address];
    failures.count = now - failures.last_s > forget_s ? 1 : failures.count + 1;
    failures.last_s = now;
    // Doubles with each failure: 0.25 s for the first, 0.5 s for the second, 4 s for the fifth and
    // 8 s from the sixth on. The exponent stops at 8, so that a long run of failures can't shift
    // past the width of an unsigned.
    const double delay = std::min(longest_delay_s, first_delay_s * static_cast<double>(1u << std::min(failures.count - 1, 8u)));
    held_.emplace(now + delay, std::make_pair(user, std::move(check.done)));
    note_failure(user, now);
    // Keeps failures_ from holding an entry for every address that ever failed.
    std::erase_if(failures_, [now](const auto& entry) { return now - entry.second.last_s > forget_s; });
}

// Tells the failures whose time came, with the lock let go meanwhile.
void Credentials::answer_due(std::unique_lock<std::mutex>& lock) {
    while (!held_.empty() && held_.begin()->first <= now_s()) {
        auto [user, done] = std::move(held_.begin()->second);
        held_.erase(held_.begin());
        lock.unlock();
        done(false, user);
        lock.lock();
    }
}

// One line for the first refusal, then one at most every log_every_s with
// how many came since: a flood doesn't flood the journal.
void Credentials::note_failure(const std::string& user, double now) {
    ++unlogged_failures_;
    // last_logged_s_ begins far in the past, so the first refusal is said at once. With refusals
    // at 0, 3, 6 and 12 s, the last finds a count of 3, itself included, and says "(2 more refused
    // before it)".
    if (now - last_logged_s_ < log_every_s) return;
    say("write refused: wrong credentials for user " + escape::for_terminal(user) +
        (unlogged_failures_ > 1 ? " (" + std::to_string(unlogged_failures_ - 1) + " more refused before it)" : ""));
    unlogged_failures_ = 0;
    last_logged_s_ = now;
}

}  // namespace http
