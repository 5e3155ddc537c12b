/*
 * Paces reconnecting: the loss and each granted attempt restart the same wait, while repeated
 * losses do not.
 */
#include "output/sink_recovery.h"

bool SinkRecovery::lose(Clock::time_point now) {
    if (lost_) return false;
    lost_ = true;
    lastAttempt_ = now;
    return true;
}

bool SinkRecovery::attemptDue(Clock::time_point now) {
    if (!lost_ || now - lastAttempt_ < kRetryInterval) return false;
    lastAttempt_ = now;
    return true;
}
