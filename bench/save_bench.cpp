// Saving the subscriptions file of an S = 100, P = 1000 region (19.6 MB,
// 16 MiB of it the record table), next to two peers in the same run:
//   - /bin/cp of a file of the same size into the same folder (started
//     with posix_spawn; no sync, so the data may still be in the cache);
//   - the save's own steps by hand from a private buffer: write into a new
//     file, fsync, rename, fsync of the folder: what the library adds on
//     top (the region mutex, the file name, the attach check) is the
//     difference.
// And what the save costs the server meanwhile: a thread makes a server
// call that takes the region mutex (X_IsSubscribed of a held pair) over
// and over, and the longest such call is reported, while saves run and,
// as the peer, while none does. The save holds the mutex for the copy
// into the page cache, not for the fsync.
//
// Each runs first as a fresh installation does (no KREL_LOGS_PATH), then
// with KREL_LOGS_PATH set (tracing initialised, levels off).
//
//   build/bench/save_bench [--json]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "default_then_tuned.h"
#include "ratio_report.h"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSubscribers = 100;
constexpr uint32_t kPairs = 1000;

class Region {
 public:
  static Region& Get() {
    static Region region;
    return region;
  }
  bool ok() const { return ok_; }
  const std::string& folder() const { return folder_; }
  const std::string& saved() const { return saved_; }
  size_t size() const { return image_.size(); }
  const std::vector<char>& image() const { return image_; }

 private:
  Region() {
    krel::bench::UseFreshInstallation("savebench");
    group_ = "/tmp/krel-save-bench-" + std::to_string(getpid());
    folder_ = group_ + "/Subscriptions";
    saved_ = folder_ + "/KrelSubscription.dat";
    std::error_code made;
    fs::create_directories(folder_, made);
    setenv("TALVEN_GROUP_FOLDER_NAME", group_.c_str(), 1);
    ok_ = X_SetupSubscriptionAPI(kSubscribers, kPairs, 30, 1024, (group_ + "/cache").c_str()) == 0;
    // A few subscriptions, so that the image is not only zeros; one pair is
    // the one the server call of the wait benchmark looks up.
    for (int32_t s = 0; ok_ && s < 10; ++s) {
      std::vector<_IDANDFT> pairs;
      for (int32_t p = 0; p < 50; ++p) pairs.push_back(_IDANDFT{7 + p * 1000, s});
      std::vector<int16_t> masks(pairs.size(), 0);
      std::vector<int32_t> results(pairs.size(), 0);
      const std::string name = "bench" + std::to_string(s);
      int32_t handle = 0;
      ok_ = X_Subscribe(pairs.data(), static_cast<int32_t>(pairs.size()), 0, masks.data(), 0,
                        results.data(), name.c_str(), 0, &handle) == 0;
      if (ok_) handles_.push_back(handle);
    }
    ok_ = ok_ && X_SaveSubscriptions() == 0;
    if (ok_) {
      image_.resize(fs::file_size(saved_));
      const int fd = open(saved_.c_str(), O_RDONLY);
      ok_ = fd >= 0 && read(fd, image_.data(), image_.size()) == static_cast<ssize_t>(image_.size());
      if (fd >= 0) close(fd);
    }
  }
  ~Region() {
    // Unsubscribed first: a subscription's objects live until then.
    for (int32_t handle : handles_) X_Unsubscribe(handle);
    X_EndSubscriptionAPI();
    std::error_code ignored;
    fs::remove_all(group_, ignored);
  }

  bool ok_ = false;
  std::vector<int32_t> handles_;
  std::string group_;
  std::string folder_;
  std::string saved_;
  std::vector<char> image_;
};

void Save(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    if (X_SaveSubscriptions() != 0) return state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * region.size()));
}

void PeerCp(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  const std::string target = region.folder() + "/cp-target";
  char cp[] = "/bin/cp";
  std::string source = region.saved();
  std::vector<char*> argv = {cp, source.data(), const_cast<char*>(target.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, cp, nullptr, nullptr, argv.data(), environ) != 0) {
      return state.SkipWithError("posix_spawn failed");
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("cp failed");
    }
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * region.size()));
}

// The save's steps from a private copy of the image, without the library.
void PeerWriteSyncRename(benchmark::State& state) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  const std::string temporary = region.folder() + "/peer.tmp";
  const std::string target = region.folder() + "/peer.dat";
  const std::vector<char>& image = region.image();
  for (auto _ : state) {
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) return state.SkipWithError("open failed");
    for (size_t done = 0; done < image.size();) {
      const size_t slice = std::min<size_t>(image.size() - done, size_t{1} << 20);
      const ssize_t written = write(fd, image.data() + done, slice);
      if (written <= 0) return state.SkipWithError("write failed");
      done += static_cast<size_t>(written);
    }
    fsync(fd);
    close(fd);
    rename(temporary.c_str(), target.c_str());
    const int folder = open(region.folder().c_str(), O_RDONLY | O_DIRECTORY);
    fsync(folder);
    close(folder);
  }
  unlink(target.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}

// The longest server call that takes the region mutex, and the mean, while
// `saving` saves run in the measured thread (else the thread only sleeps
// as long as a save takes, so both rows run the caller as long).
void ServerCallWait(benchmark::State& state, bool saving) {
  Region& region = Region::Get();
  if (!region.ok()) return state.SkipWithError("set-up failed");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> total_ns{0};
  std::thread caller([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto begin = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(X_IsSubscribed(7, 0, 0));
      const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - begin)
                               .count();
      if (took > longest_ns.load(std::memory_order_relaxed)) longest_ns.store(took);
      total_ns.fetch_add(took, std::memory_order_relaxed);
      calls.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (auto _ : state) {
    if (saving) {
      if (X_SaveSubscriptions() != 0) {
        state.SkipWithError("save failed");
        break;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  stop = true;
  caller.join();
  state.counters["longest_call_us"] = static_cast<double>(longest_ns.load()) / 1000.0;
  state.counters["mean_call_us"] =
      calls.load() > 0 ? static_cast<double>(total_ns.load()) / 1000.0 / calls.load() : 0.0;
}

// Every default run before the first tuned one.
[[maybe_unused]] const bool kRegistered = krel::bench::RegisterDefaultThenLogsPath(
    {
        {"BM_Save", Save},
        {"BM_PeerCp", PeerCp},
        {"BM_PeerWriteSyncRename", PeerWriteSyncRename},
        {"BM_ServerCallDuringSaves", [](benchmark::State& state) { ServerCallWait(state, true); }},
        {"BM_PeerServerCallWithoutSaves",
         [](benchmark::State& state) { ServerCallWait(state, false); }},
    },
    /*real_time=*/true);

}  // namespace

int main(int argc, char** argv) {
  return krel::bench::RunWithRatios(
      argc, argv,
      {{"BM_Save_Default", "BM_PeerCp_Default"},
       {"BM_Save_Default", "BM_PeerWriteSyncRename_Default"},
       {"BM_Save_LogsPath", "BM_PeerCp_LogsPath"},
       {"BM_Save_LogsPath", "BM_PeerWriteSyncRename_LogsPath"},
       {"BM_Save_Default", "BM_Save_LogsPath"}},
      [] {});
}
