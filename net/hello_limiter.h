#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

// Slows PIN guessing: after kMaxFailures refused hellos from one IPv4 address
// within kWindow, that address is locked out (every hello refused, whatever its
// PIN) until kQuiet has passed without a refused hello from it. Other addresses
// are unaffected. Times are passed in, so the rules can be checked without waiting.
class HelloLimiter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kQuiet{30};
    // Addresses remembered at once; beyond this the stalest record is forgotten,
    // so a flood of source addresses cannot grow memory without bound.
    static constexpr size_t kMaxAddresses = 1024;

    // True while hellos from this address are refused without looking at the PIN.
    [[nodiscard]] bool lockedOut(uint32_t address, Clock::time_point now);
    // Counts one refused hello (a wrong PIN, or any hello while locked out).
    void recordFailure(uint32_t address, Clock::time_point now);

    size_t trackedAddresses() const { return records_.size(); }

private:
    struct Record {
        std::deque<Clock::time_point> failures;  // within kWindow of the latest, oldest first
        Clock::time_point lastFailure{};
        bool locked = false;
    };

    void forgetStale(Clock::time_point now);

    std::unordered_map<uint32_t, Record> records_;
};
