// The signals that end a tool that runs until told to stop: SIGINT, SIGTERM
// and SIGHUP, every one alike. A tool of threads blocks them so that it
// takes them in one wait of its own (sigwait, sigwaitinfo), and every thread
// started afterwards leaves them to it; a tool of one loop has them noted
// by a handler that it looks at between its steps.
#pragma once

#include <signal.h>

namespace cli {

inline constexpr int stop_signal_numbers[] = {SIGINT, SIGTERM, SIGHUP};

inline sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int number : stop_signal_numbers) sigaddset(&stop_signals, number);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

// Has `note` called for each of them (without SA_RESTART: a sleep ends early).
inline void handle_stop_signals(void (*note)(int)) {
    struct sigaction stop {};
    stop.sa_handler = note;
    sigemptyset(&stop.sa_mask);
    for (const int number : stop_signal_numbers) sigaction(number, &stop, nullptr);
}

}  // namespace cli
