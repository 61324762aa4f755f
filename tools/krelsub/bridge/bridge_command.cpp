// `krelsub bridge`: forwards every changed value of a set of pairs to an
// MQTT broker as the Sparkplug B edge node GROUP/NODE, store-and-forward.
// This file only wires the parts together: options, the state folder, the
// library subscription, then the forwarding loop.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/bridge_options.h"
#include "bridge/bridge_state_file.h"
#include "bridge/bridge_subscription.h"
#include "bridge/forward_loop.h"
#include "bridge/value_journal.h"
#include "commands.h"
#include "tool_support.h"

namespace krelsub {

int RunBridge(int argc, char** argv) {
  // Help counts only as the sole argument; next to others it goes to the option parser.
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::printf("%s", bridge::BridgeUsage());
    return 0;
  }
  std::string error;
  // The lambda adapts std::getenv, which returns a char*, to the parser's function pointer type
  // returning const char*.
  const auto options = bridge::ParseBridgeOptions(
      argc, argv, [](const char* name) -> const char* { return std::getenv(name); }, &error);
  if (!options) {
    std::fprintf(stderr, "krelsub bridge: %s\n%s", error.c_str(), bridge::BridgeUsage());
    return 2;
  }
  // Only the owner may enter the folder. One that exists is the normal case on a restart. mkdir
  // makes a single level, so the parent folder must be there already.
  if (::mkdir(options->state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "krelsub bridge: cannot make the state folder %s: %s\n",
                 options->state_dir.c_str(), std::strerror(errno));
    return 1;
  }
  // Opened ahead of the subscription, so a journal that fails to open ends the run before the
  // library is involved.
  auto journal = bridge::ValueJournal::Open(options->state_dir + "/journal", &error);
  if (!journal) {
    std::fprintf(stderr, "krelsub bridge: %s\n", error.c_str());
    return 1;
  }
  const std::string state_path = options->state_dir + "/state";
  bridge::BridgeState state = bridge::LoadBridgeState(state_path);

  // Set up before the subscription is opened and the loop starts, so that both run with it in
  // place.
  CatchStopSignals();
  int32_t code = 0;
  std::string what;
  auto subscription =
      bridge::BridgeSubscription::Open(options->subscription, options->pairs, &code, &what);
  if (!subscription) {
    PrintFailure("bridge", what.c_str(), code);
    return 1;
  }
  std::printf("krelsub bridge: node %s/%s, %s pairs, subscription %s (%s), broker %s:%d%s\n",
              options->group.c_str(), options->node.c_str(), Grouped(options->pairs.size()).c_str(),
              options->subscription.c_str(), subscription->taken_over() ? "taken over" : "new",
              options->broker.host.c_str(), options->broker.port,
              options->broker.tls ? " (TLS)" : "");
  if (journal->recovered() > 0) {
    std::printf("krelsub bridge: %s values from the journal are sent again first\n",
                Grouped(journal->recovered()).c_str());
  }
  if (journal->take_interrupted()) {
    std::fprintf(stderr,
                 "krelsub bridge: the last run was killed while taking a value from the "
                 "library's queue; that value may be lost (values_maybe_lost)\n");
  }
  // Output to a pipe or file is buffered, so without this the lines above could stay unseen for as
  // long as the loop runs.
  std::fflush(stdout);
  // The loop is given pointers to the subscription, journal and state. They are declared before it
  // and so are destroyed after it.
  bridge::ForwardLoop loop(*options, &*subscription, &*journal, &state, state_path);
  const int status = loop.Run();
  std::fflush(stdout);
  return status;
}

}  // namespace krelsub
