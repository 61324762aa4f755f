// What the bridge remembers between runs besides the journal: the next
// birth/death sequence number (bdSeq), so that every connection of the node
// has a new one, and the Sparkplug type of every pair seen so far, so that a
// birth after a restart can name it before the pair's next value arrives.
//
// A small text file, replaced whole (written beside, synced, renamed):
//   next-bdseq N
//   type RECORD FIELD SPARKPLUG_TYPE      (one line per pair)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace krelsub::bridge {

struct BridgeState {
  uint8_t next_bd_seq = 0;
  // Pair alias -> Sparkplug type.
  std::unordered_map<uint64_t, uint32_t> types;
};

// A missing file is a fresh state; a damaged line is skipped.
BridgeState LoadBridgeState(const std::string& path);
bool SaveBridgeState(const std::string& path, const BridgeState& state, std::string* error);

}  // namespace krelsub::bridge
