// Fuzz target: the region check, and the repair that trusts it.
//
// The input describes a small region: its limits (1 to 8 subscribers of
// 1 to 8 pairs), a flags byte, up to 16 record table entries (id, then the
// 8 bytes of the entry), up to 4 header words when flag 1 is set, and then
// bytes laid over the bitmaps and slots from their start. The rest of the
// region is as set-up lays it out.
//
// What must hold, whatever the bytes: the check reads nothing outside the
// region and ends; a region the strict check passes also passes the
// check of what a walk needs, with nothing let pass; and a region that
// passes that one can be repaired, passes it again afterwards, and a
// second repair finds nothing left to mend.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "region/region_check.h"
#include "region/region_geometry.h"
#include "region/region_init.h"
#include "region/region_repair.h"

namespace {

using krel::fuzz::Broken;
using krel::fuzz::FuzzInput;

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};

// A zeroed block of exactly one region's size per pair of limits, kept
// from input to input: the record table is 16 MiB, and most of it stays
// on the system's zero pages as long as it is only read.
struct Block {
  std::unique_ptr<uint8_t, FreeBytes> bytes;
  uint64_t size = 0;
  // record table entries the last input wrote, to zero again
  std::vector<uint32_t> records_written;
};

Block& BlockFor(uint32_t s, uint32_t p) {
  static std::map<std::pair<uint32_t, uint32_t>, Block> blocks;
  Block& block = blocks[{s, p}];
  if (block.bytes == nullptr) {
    block.size = krel::ComputeRegionGeometry(s, p).total_size;
    block.bytes.reset(static_cast<uint8_t*>(std::calloc(block.size, 1)));
    if (block.bytes == nullptr) Broken("no memory for a region");
  }
  return block;
}

// Back to zero bytes: the header, the entries written, the sections after
// the record table.
void Clear(Block& block) {
  uint8_t* base = block.bytes.get();
  std::memset(base, 0, kHeaderSize);
  for (uint32_t r : block.records_written) {
    std::memset(base + kHeaderSize + sizeof(KrelRecordStruct) * r, 0,
                sizeof(KrelRecordStruct));
  }
  block.records_written.clear();
  const uint64_t tail = kHeaderSize + uint64_t{kRecordTableSize};
  std::memset(base + tail, 0, block.size - tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint32_t s = in.Take<uint8_t>() % 8 + 1;
  const uint32_t p = in.Take<uint8_t>() % 8 + 1;
  const uint8_t flags = in.Take<uint8_t>();
  Block& block = BlockFor(s, p);
  Clear(block);
  uint8_t* base = block.bytes.get();
  krel::LayOutRegion(base, krel::RegionSettings{s, p, 30, static_cast<uint32_t>(block.size), 1024,
                                                "/tmp/cache", 0});

  const uint32_t records = in.Take<uint8_t>() % 17;
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t r = in.Take<uint32_t>() % kRecordTableEntries;
    const uint64_t entry = in.Take<uint64_t>();
    std::memcpy(base + kHeaderSize + sizeof(KrelRecordStruct) * r, &entry,
                sizeof entry);
    block.records_written.push_back(r);
  }
  if ((flags & 1) != 0) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t offset = in.Take<uint16_t>() % (kHeaderSize - 3);
      const uint32_t word = in.Take<uint32_t>();
      std::memcpy(base + offset, &word, sizeof word);
    }
  }
  const uint64_t tail = kHeaderSize + uint64_t{kRecordTableSize};
  size_t overlay = 0;
  const uint8_t* bytes = in.TakeBytes(static_cast<size_t>(block.size - tail), &overlay);
  if (overlay > 0) std::memcpy(base + tail, bytes, overlay);

  const krel::RegionView region(base, block.size);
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
