// Closing the server's cache objects off its calling thread.
//
// The server lets go of a cache object when the subscription it was made
// for has ended, usually after the subscriber removed the queue's files.
// The server's handles are then the last ones, and closing them makes the
// file system free the files' blocks, which on some disks waits for the
// device (a discard): milliseconds that must not fall on a field-change
// call. Objects handed here (cache objects, or the queue objects a cache
// object let go of) are destroyed by a thread of their own, started at the
// first hand-over; Drain waits until all handed so far are gone.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace krel {

class CacheCloser {
 public:
  // Owners of any type: each is destroyed with its own deleter.
  using Objects = std::vector<std::shared_ptr<void>>;

  CacheCloser() = default;
  CacheCloser(const CacheCloser&) = delete;
  CacheCloser& operator=(const CacheCloser&) = delete;
  // Closes what is left, and ends the thread.
  ~CacheCloser();

  // Takes the objects out of *objects, to be destroyed soon. When no thread
  // can be started they are destroyed here, late rather than never.
  void Hand(Objects* objects);
  // Returns once every object handed so far is destroyed.
  void Drain();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  // guarded by mutex_
  Objects pending_;
  bool closing_ = false;  // the thread is destroying a batch
  bool stopping_ = false;
  // Started by the first Hand. A child made by fork has the object but not
  // the thread, so the thread is only ever joined by the process that
  // started it (thread_owner_); a child starts one of its own.
  std::unique_ptr<std::thread> thread_;
  pid_t thread_owner_ = 0;
};

}  // namespace krel
