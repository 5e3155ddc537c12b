#pragma once

// What the cable's fill holds beyond the audio it is waiting for: one device
// period, taken by the device while the engine is away, and one engine pass, the
// longest the engine is away. The playout aims its fill this far above the jitter
// target, and a late packet is given up when the fill is about to fall below it.
inline constexpr int kDevicePeriodMs = 10;
inline constexpr int kLoopPassMs = 20;
inline constexpr int kPlayoutMarginMs = kDevicePeriodMs + kLoopPassMs;
// Below this fill the device has run dry: it plays silence whatever is written now.
inline constexpr int kPlayoutDryMs = 4;
