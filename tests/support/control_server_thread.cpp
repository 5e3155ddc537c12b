/*
 * Runs a ControlServer on a background thread and collects the lines it yields for a test. The
 * constructor configures and starts the server before the thread exists; from then on run() makes
 * the calls to it. The test's side only sets atomic flags and copies lines_ under mutex_.
 */
#include "support/control_server_thread.h"

#include <chrono>

ControlServerThread::ControlServerThread(std::string pin, const ControlServer::Limits& limits) {
    server_.setPin(std::move(pin));
    server_.setLimits(limits);
    server_.setStatsProvider([this] { return "{\"t\":\"stats\",\"n\":" + std::to_string(++statsRequests_) + "}"; });
    if (!server_.start(0)) return;
    port_ = server_.port();
    // Comes last, so the set-up calls are over before run() uses the server; after a failed start
    // there is no thread to join.
    thread_ = std::thread([this] { run(); });
}

ControlServerThread::~ControlServerThread() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ControlServerThread::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool ControlServerThread::waitForLine(const std::string& text, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The lines are searched before the clock is checked, so a timeoutMs of 0 still looks once.
    do {
        for (const auto& l : lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void ControlServerThread::stop() { stopServer_ = true; }

void ControlServerThread::run() {
    // The server is only ever called from this thread, as the engine calls it from its loop.
    while (!stop_) {
        // exchange clears the flag, so one stop() request closes the server once; stop() itself
        // returns without waiting for it.
        if (stopServer_.exchange(false)) server_.stop();
        sock::WaitSet set;
        server_.watch(set);
        (void)set.wait(5);
        server_.noteReadiness(set);
        if (auto line = server_.poll()) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(*line));
        }
    }
    server_.stop();
}
