// The signals that end a tool that runs until told to stop: SIGINT, SIGTERM
// and SIGHUP, blocked so that the tool takes them in one wait of its own
// (sigwait, sigwaitinfo), and every thread started afterwards leaves them
// to it.
#pragma once

#include <signal.h>

namespace cli {

inline sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

}  // namespace cli
