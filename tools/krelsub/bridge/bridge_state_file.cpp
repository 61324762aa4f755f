/*
 * Keeps the bridge's sequence number and pair types as lines of text. Loading starts from a
 * default state and changes it only for lines that parse, so a file that cannot be opened simply
 * gives the defaults. Saving builds the whole text in memory first, then swaps it in by rename.
 * Both sides share the line format, so a change to one needs the same change in the other.
 */
#include "bridge/bridge_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bridge/bridged_value.h"

namespace krelsub::bridge {

BridgeState LoadBridgeState(const std::string& path) {
  BridgeState state;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "next-bdseq") {
      unsigned value = 0;
      // Checked before narrowing: 256 would otherwise wrap to 0.
      if (words >> value && value <= 255) state.next_bd_seq = static_cast<uint8_t>(value);
    } else if (key == "type") {
      int32_t record = 0, field = 0;
      uint32_t type = 0;
      if (words >> record >> field >> type) state.types[PairAlias(record, field)] = type;
    }
  }
  return state;
}

bool SaveBridgeState(const std::string& path, const BridgeState& state, std::string* error) {
  std::string text = "next-bdseq " + std::to_string(state.next_bd_seq) + "\n";
  for (const auto& [alias, type] : state.types) {
    // Undoes PairAlias: 0x500000007 gives record 5 and field 7.
    const auto record = static_cast<int32_t>(alias >> 32);
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(alias));
    text += "type " + std::to_string(record) + " " + std::to_string(field) + " " +
            std::to_string(type) + "\n";
  }
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure; the same remainder is tried again.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Synced before the rename, so the final name is not given to contents whose write failed.
  ok = ok && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write the state file " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace krelsub::bridge
