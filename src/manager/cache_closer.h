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
  // What the thread shares with the callers. On the heap, so that a child
  // made by fork can leave it alone: its mutex may have been held at the
  // fork, and a condition variable that the parent's thread waits on
  // cannot even be destroyed in the child (destroying it waits for that
  // waiter, which the child does not have).
  struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    Objects pending;
    bool closing = false;  // the thread is destroying a batch
    bool stopping = false;
  };

  void Run();
  // A child made by fork has the object but not the thread: there the
  // closer does nothing and Hand leaves the closing to the caller.
  bool InForkedChild() const;

  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  // Started by the first Hand, in the process thread_owner_.
  std::unique_ptr<std::thread> thread_;
  pid_t thread_owner_ = 0;
};

}  // namespace krel
