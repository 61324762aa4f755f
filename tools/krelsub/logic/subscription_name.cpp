/*
 * Judges a name by its length alone, checking no characters, and words each refusal for the user.
 */
#include "logic/subscription_name.h"

namespace krelsub {

std::string SubscriptionNameProblem(std::string_view name) {
  if (name.empty()) {
    return "the subscription name is empty; give one of 1 to " +
           std::to_string(kMaxSubscriptionName) + " characters";
  }
  // The limit itself passes: 31 is accepted, 32 is refused.
  if (name.size() > kMaxSubscriptionName) {
    return "the subscription name '" + std::string(name) + "' is " +
           std::to_string(name.size()) + " characters long; at most " +
           std::to_string(kMaxSubscriptionName) + " are taken";
  }
  return {};
}

}  // namespace krelsub
