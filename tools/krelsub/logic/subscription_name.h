// Subscription names as the tool's users type them.
#pragma once

#include <string>
#include <string_view>

namespace krelsub {

// The longest name the library takes.
inline constexpr size_t kMaxSubscriptionName = 31;

// Empty when `name` may be given to X_Subscribe; else why not. The library
// itself takes an empty name for one that exists (free slots carry empty
// names), which tells a user nothing.
std::string SubscriptionNameProblem(std::string_view name);

}  // namespace krelsub
