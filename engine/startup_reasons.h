#pragma once

// The second line of a failed start-up: the system's reason for the failure that
// the step's own error line names, and what the user can do about it. Each is a
// whole "[engine] ERROR: ...\n" line, or empty when the cause has gone by the time
// it is looked for.

#include <cstdint>
#include <string>

std::string ringOpenReason();
std::string udpBindReason(uint16_t port);
std::string controlStartReason(uint16_t port);
