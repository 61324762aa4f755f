/*
 * Takes up to two numbers in order, so RATE can only follow SECONDS; one left out keeps its
 * default, and failure is asked about once, at the end.
 */
#include "logic/demo_options.h"

#include "logic/arg_list.h"

namespace krelsub {

std::optional<DemoOptions> ParseDemoOptions(int argc, const char* const* argv,
                                            std::string* error) {
  DemoOptions options;
  ArgList args(argc, argv);
  if (args.More()) args.Word("SECONDS", 1, kMaxDemoSeconds, &options.seconds);
  if (args.More()) args.Word("RATE", 1, kMaxDemoRate, &options.rate);
  args.Unexpected();
  if (!args.failed()) return options;
  if (error != nullptr) *error = args.error();
  return std::nullopt;
}

}  // namespace krelsub
