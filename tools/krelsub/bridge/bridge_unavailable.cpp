// `krelsub bridge` in a build made without libmosquitto or protobuf-c: it
// says what is missing instead of failing as an unknown command.
#include <cstdio>

#include "commands.h"

namespace krelsub {

int RunBridge(int, char**) {
  std::fprintf(stderr, "krelsub bridge: this krelsub was built without the bridge: it needs "
                       "libmosquitto-dev, libprotobuf-c-dev and protobuf-c-compiler "
                       "(`make` installs them), then a new configure\n");
  return 1;
}

}  // namespace krelsub
