#include "output/wv_ring.h"

// Appears as /dev/shm/wrenvox_ring.
const char* const kWVRingName = "/wrenvox_ring";
