// Building a region from a fuzzer's input (see fuzzed_region.h).
#include "fuzzed_region.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "region/region_init.h"

namespace krel::fuzz {
namespace {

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
    block.size = ComputeRegionGeometry(s, p).total_size;
    block.bytes.reset(static_cast<uint8_t*>(std::calloc(block.size, 1)));
    if (block.bytes == nullptr) Broken("no memory for a region");
  }
  return block;
}

constexpr uint64_t kTail = kHeaderSize + uint64_t{kRecordTableSize};

// Back to zero bytes: the header, the entries written, the sections after
// the record table.
void Clear(Block& block) {
  uint8_t* base = block.bytes.get();
  std::memset(base, 0, kHeaderSize);
  for (uint32_t r : block.records_written) {
    std::memset(base + kHeaderSize + sizeof(KrelRecordStruct) * r, 0, sizeof(KrelRecordStruct));
  }
  block.records_written.clear();
  std::memset(base + kTail, 0, block.size - kTail);
}

}  // namespace

RegionView BuildFuzzedRegion(FuzzInput& in, uint8_t* flags) {
  const uint32_t s = in.Take<uint8_t>() % 8 + 1;
  const uint32_t p = in.Take<uint8_t>() % 8 + 1;
  *flags = in.Take<uint8_t>();
  Block& block = BlockFor(s, p);
  Clear(block);
  uint8_t* base = block.bytes.get();
  LayOutRegion(base, RegionSettings{s, p, 30, static_cast<uint32_t>(block.size), 1024,
                                    "/tmp/cache", 0});

  const uint32_t records = in.Take<uint8_t>() % 17;
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t r = in.Take<uint32_t>() % kRecordTableEntries;
    const uint64_t entry = in.Take<uint64_t>();
    std::memcpy(base + kHeaderSize + sizeof(KrelRecordStruct) * r, &entry, sizeof entry);
    block.records_written.push_back(r);
  }
  if ((*flags & 1) != 0) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t offset = in.Take<uint16_t>() % (kHeaderSize - 3);
      const uint32_t word = in.Take<uint32_t>();
      std::memcpy(base + offset, &word, sizeof word);
    }
  }
  size_t overlay = 0;
  const uint8_t* bytes = in.TakeBytes(static_cast<size_t>(block.size - kTail), &overlay);
  if (overlay > 0) std::memcpy(base + kTail, bytes, overlay);
  return RegionView(base, block.size);
}

}  // namespace krel::fuzz
