// Fuzz target: the region check, and the repair that trusts it, on a
// region of any content (fuzzed_region.h says how the input makes one).
//
// What must hold, whatever the bytes: the check reads nothing outside the
// region and ends; a region the strict check passes also passes the
// check of what a walk needs, with nothing let pass; and a region that
// passes that one can be repaired, passes it again afterwards, and a
// second repair finds nothing left to mend.
#include <cstdint>

#include "fuzz_input.h"
#include "fuzzed_region.h"
#include "region/region_check.h"
#include "region/region_repair.h"

using krel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krel::fuzz::FuzzInput in(data, size);
  uint8_t flags = 0;
  const krel::RegionView region = krel::fuzz::BuildFuzzedRegion(in, &flags);
  const krel::RegionCheckReport strict = krel::CheckRegion(region);
  const krel::RegionCheckReport walkable =
      krel::CheckRegion(region, krel::RegionCheckMode::kSafeToWalk);
  if (strict.ok && (!walkable.ok || !walkable.tolerated.empty())) {
    Broken("a region the strict check passes fails the walk check or has leftovers");
  }
  if (!walkable.ok) return 0;
  const krel::RegionRepairReport first = krel::RepairRegion(region);
  if (first.result != krel::kOk) Broken("a walkable region cannot be repaired");
  if (!krel::CheckRegion(region, krel::RegionCheckMode::kSafeToWalk).ok) {
    Broken("a repaired region fails the walk check");
  }
  const krel::RegionRepairReport second = krel::RepairRegion(region);
  if (second.result != krel::kOk || second.any()) Broken("a second repair finds more to mend");
  return 0;
}
