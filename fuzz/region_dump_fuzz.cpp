// Fuzz target: the region dump on a region of any content
// (fuzzed_region.h says how the input makes one).
//
// The dump trusts nothing in the region: whatever the bytes, it reads
// nothing outside the region, ends, and reports success (a damaged region
// is dumped as such). Flag 2 asks for the view of slots in use.
#include <cstdint>
#include <cstdio>

#include "diag/region_dump.h"
#include "fuzz_input.h"
#include "fuzzed_region.h"

namespace {

// Nobody else changes the region here.
class NoHold : public krel::DumpHold {
 public:
  krel::ResultCode Take() override { return krel::kOk; }
  void Give() override {}
};

std::FILE* Sink() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) krel::fuzz::Broken("cannot open /dev/null");
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krel::fuzz::FuzzInput in(data, size);
  uint8_t flags = 0;
  const krel::RegionView region = krel::fuzz::BuildFuzzedRegion(in, &flags);
  NoHold hold;
  const krel::DumpView view = (flags & 2) != 0 ? krel::DumpView::kInUse : krel::DumpView::kWhole;
  if (krel::WriteRegionDump(region, hold, view, Sink()) != krel::kOk) {
    krel::fuzz::Broken("the dump of a region fails with a hold that never does");
  }
  return 0;
}
