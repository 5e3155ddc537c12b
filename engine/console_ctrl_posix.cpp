#include <signal.h>

#include "engine/console_ctrl.h"

std::atomic<bool> running{true};

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is written from a signal handler");

namespace {

void onConsoleCtrl(int) { running.store(false); }

}  // namespace

void installConsoleCtrlHandler() {
    struct sigaction action {};
    action.sa_handler = onConsoleCtrl;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the loop's wait returns early and the flag is seen at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// A signal handler returns at once and the process ends only when main returns.
void notifyShutdownComplete() {}
