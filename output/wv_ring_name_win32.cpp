#include "output/wv_ring.h"

// The session's local namespace, so that no privilege is needed to create it.
const char* const kWVRingName = "Local\\wrenvox_ring";
