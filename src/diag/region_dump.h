// The text dump of the subscription region, for diagnosis.
//
// Sections in a fixed order: the header's fields, the record table entries
// that have a record list, the subscriber bitmap, the subscriber slots that
// name a process, the field bitmap, and the field slots that hold a pair.
// The formats are fixed byte for byte (region_dump_lines.h); tools and
// people compare dumps as text.
//
// The dump reads the region while other processes change it, so it copies
// it out in bounded slices, each under one hold of the region mutex, and
// prints each slice after the hold is given back: writing to a pipe may
// block for as long as its reader pleases, and the server must never wait
// behind that. A slot is therefore never shown half way through a change,
// but two slices may show moments apart.
//
// Nothing from the region is trusted: the header is copied and the copy
// checked against the mapping before any section is read, every section
// is placed by that copy alone (a writer that ignores the mutex may change
// the header between two reads), the live header is compared with it
// again at every hold, every text
// is read within its field, and every based offset is shown as the slot it
// names only after it has been checked to name one. The dump follows no
// chain: every loop runs over a fixed range of indices taken from the
// checked header, so a damaged chain can neither crash it nor make it loop.
#pragma once

#include <cstdio>

#include "base/result_codes.h"
#include "region/region_geometry.h"

namespace krel {

// Which lines the two bitmap sections carry.
enum class DumpView {
  // Every bitmap word: the dump as the interface defines it.
  kWhole,
  // Only words with a slot in use (a field bitmap row when one of its
  // words has), and a line saying how many were left out: for a large
  // region whose bitmaps run to many thousand lines of free slots.
  kInUse,
};

// How the dump keeps other processes from changing the region while it
// copies one slice.
class DumpHold {
 public:
  virtual ~DumpHold() = default;
  // 0 when the region may be read until Give(); otherwise the code that
  // ends the dump.
  virtual ResultCode Take() = 0;
  virtual void Give() = 0;
};

// Writes the dump of `region` to `out`. 0, also for a region found damaged
// (the dump says where, and what it could not show); the hold's code when
// a hold fails: nothing is printed when the first one does, and a line
// saying the dump was cut short when a later one does.
ResultCode WriteRegionDump(const RegionView& region, DumpHold& hold, DumpView view,
                           std::FILE* out);

}  // namespace krel
