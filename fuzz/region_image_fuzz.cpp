// Fuzz target: the check of a region image, as a saved file read back is
// checked: bytes that claim to be a region (fuzzed_region.h says how the
// input makes one), then a 16-bit count of bytes cut off their end.
//
// Whatever the bytes: the image check reads nothing outside them and
// ends; on the whole region it says what the check of the region in place
// says, in every mode; and an image cut short of the region its header
// describes never passes.
#include <cstdint>

#include "fuzz_input.h"
#include "fuzzed_region.h"
#include "region/region_check.h"

using krel::fuzz::Broken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krel::fuzz::FuzzInput in(data, size);
  uint8_t flags = 0;
  const krel::RegionView region = krel::fuzz::BuildFuzzedRegion(in, &flags);
  const uint16_t cut = in.Take<uint16_t>();
  const uint64_t image_size = region.mapped_size();
  for (const auto mode : {krel::RegionCheckMode::kStrict, krel::RegionCheckMode::kSafeToWalk,
                          krel::RegionCheckMode::kLive}) {
    const krel::RegionCheckReport image =
        krel::CheckRegionImage(region.base(), static_cast<size_t>(image_size), mode);
    const krel::RegionCheckReport in_place = krel::CheckRegion(region, mode);
    if (image.ok != in_place.ok || image.kind != in_place.kind) {
      Broken("the image check and the check in place disagree");
    }
    if (cut > 0 && cut <= image_size) {
      const krel::RegionCheckReport cut_short =
          krel::CheckRegionImage(region.base(), static_cast<size_t>(image_size - cut), mode);
      if (cut_short.ok) Broken("an image cut short of its region passes");
    }
  }
  return 0;
}
