// The arguments of `krelsub demo [SECONDS [RATE]]`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krelsub {

struct DemoOptions {
  uint32_t seconds = 5;
  // Updates per second.
  uint32_t rate = 200'000;
};

// Longer runs would queue more values for the killed caching subscriber
// than its queue keeps before queuing stops, and the check would fail.
inline constexpr uint32_t kMaxDemoSeconds = 600;
inline constexpr uint32_t kMaxDemoRate = 10'000'000;

// Nothing for anything but up to two numbers in range, with the reason in
// *error when it is not null.
std::optional<DemoOptions> ParseDemoOptions(int argc, const char* const* argv,
                                            std::string* error = nullptr);

}  // namespace krelsub
