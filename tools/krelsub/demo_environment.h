// What keeps a demo run apart from a real installation and from other
// runs: its own IPC prefix (unless the user set one) and a temporary folder
// for the cache queues and the shared words, removed at the end.
#pragma once

#include <string>
#include <vector>

namespace krelsub {

class DemoEnvironment {
 public:
  DemoEnvironment() = default;
  ~DemoEnvironment();  // removes the folder with everything in it
  DemoEnvironment(const DemoEnvironment&) = delete;
  DemoEnvironment& operator=(const DemoEnvironment&) = delete;

  // Sets KREL_IPC_PREFIX when unset and makes the folder; false with a
  // message on stderr when the folder cannot be made. KREL_LOGS_PATH, when
  // unset, becomes the folder too: without it the trace logger never
  // completes its set-up and reads the registry again on every call, which
  // slows every library call down many times over. Whether lines are
  // written still depends on the registry's level switches.
  bool Prepare();

  const std::string& prefix() const { return prefix_; }
  // Whether the prefix is this run's own, so that whatever carries it in
  // /dev/shm was made by this run.
  bool own_prefix() const { return own_prefix_; }
  // Whether KREL_LOGS_PATH is this run's folder.
  bool own_logs_path() const { return own_logs_path_; }
  const std::string& folder() const { return folder_; }
  std::string cache_folder() const { return folder_ + "/cache"; }
  std::string words_path() const { return folder_ + "/words"; }

  // With the run's own prefix: the /dev/shm entries that still carry it,
  // which are removed. Empty otherwise.
  std::vector<std::string> RemoveLeftovers() const;

 private:
  std::string prefix_;
  bool own_prefix_ = false;
  bool own_logs_path_ = false;
  std::string folder_;
};

}  // namespace krelsub
