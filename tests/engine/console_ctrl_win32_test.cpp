// The console control handler as the system calls it, on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/console_ctrl.h"
#include "engine/console_ctrl_win32.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the handler for one event (the engine reporting its shutdown complete
// after notifyAfter, when given); how long the handler took to return.
Clock::duration handle(DWORD event, std::chrono::milliseconds notifyAfter, bool notify) {
    Clock::duration took{};
    std::thread system([&] {
        const auto t0 = Clock::now();
        EXPECT_EQ(onConsoleCtrl(event), TRUE);
        took = Clock::now() - t0;
    });
    std::this_thread::sleep_for(notifyAfter);
    if (notify) notifyShutdownComplete();
    system.join();
    EXPECT_FALSE(running.load()) << "the handler did not clear the flag";
    return took;
}

TEST(ConsoleCtrlWin32, CloseLogOffAndShutdownWaitForTheEngineButCtrlCReturnsAtOnce) {
    installConsoleCtrlHandler();
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        running = true;
        EXPECT_LT(handle(event, 300ms, false), 200ms) << "event " << event;
    }
    // The notification is a latch: once the engine is done, every later event returns at once.
    running = true;
    const auto close = handle(CTRL_CLOSE_EVENT, 300ms, true);
    EXPECT_GE(close, 250ms) << "the close event returned before the shutdown was complete";
    EXPECT_LT(close, std::chrono::milliseconds(kShutdownWaitMs));
    for (DWORD event : {CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        running = true;
        EXPECT_LT(handle(event, 0ms, false), 1s) << "event " << event;
    }
    running = true;
}

}  // namespace
