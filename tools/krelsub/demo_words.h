// A few words the demo's server and subscriber processes share through a
// small mapped file in the run's temporary folder: the time of the server's
// latest wake call, so a subscriber can measure how long its wake-up took,
// and the stop flag that ends the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace krelsub {

class DemoWords {
 public:
  // The server makes the file (it must not exist yet); subscribers open it.
  static std::unique_ptr<DemoWords> Create(const std::string& path);
  static std::unique_ptr<DemoWords> Open(const std::string& path);
  ~DemoWords();
  DemoWords(const DemoWords&) = delete;
  DemoWords& operator=(const DemoWords&) = delete;

  // CLOCK_MONOTONIC nanoseconds, stored just before each wake call.
  void SetLastWake(int64_t ns) { words_->last_wake_ns.store(ns, std::memory_order_release); }
  int64_t LastWake() const { return words_->last_wake_ns.load(std::memory_order_acquire); }
  // Set after the last update: a subscriber that reads it set, then
  // collects, has seen every mark the run made.
  void SetStop() { words_->stop.store(1, std::memory_order_seq_cst); }
  bool Stopped() const { return words_->stop.load(std::memory_order_seq_cst) != 0; }

 private:
  // The file's content; both members are lock-free atomics, which work
  // between processes that map the same page.
  struct Layout {
    std::atomic<int64_t> last_wake_ns;
    std::atomic<uint32_t> stop;
    uint32_t reserved;
  };
  static_assert(std::atomic<int64_t>::is_always_lock_free);
  static_assert(std::atomic<uint32_t>::is_always_lock_free);

  explicit DemoWords(Layout* words) : words_(words) {}
  static std::unique_ptr<DemoWords> Map(int fd);

  Layout* words_;
};

}  // namespace krelsub
