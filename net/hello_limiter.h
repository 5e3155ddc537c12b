#pragma once

#include <chrono>

// Rations PIN checks for the whole engine, whatever addresses the hellos come
// from: a small burst, then one check per interval. A hello that finds no check
// left waits its turn rather than being refused, so a neighbour's wrong guesses
// delay a correct hello by seconds instead of locking it out, while guessing a
// 4-digit PIN takes hours from any number of addresses. A correct PIN gives its
// check back, so pairing never uses up the budget. Times are passed in.
class HelloLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Rate {
        int burst = 5;
        Clock::duration interval = std::chrono::seconds(1);
    };

    HelloLimiter() = default;
    explicit HelloLimiter(Rate rate) : rate_(rate), checks_(rate.burst) {}

    // True when a PIN check may run now; it is then spent.
    [[nodiscard]] bool tryTake(Clock::time_point now);
    // Returns the check of a hello whose PIN was right.
    void giveBack();
    int checksLeft() const { return checks_; }

private:
    void refill(Clock::time_point now);

    Rate rate_{};
    int checks_ = Rate{}.burst;
    Clock::time_point refilledAt_{};
    bool started_ = false;
};
