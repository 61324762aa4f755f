#include "manager/cache_closer.h"

#include <unistd.h>

namespace krel {

CacheCloser::~CacheCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_ != nullptr && thread_owner_ == getpid()) {
    thread_->join();
  } else {
    (void)thread_.release();  // another process's thread: not ours to join
  }
  pending_.clear();
}

void CacheCloser::Hand(Objects* objects) {
  if (objects->empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_owner_ != getpid()) {
      (void)thread_.release();
      try {
        thread_ = std::make_unique<std::thread>(&CacheCloser::Run, this);
        thread_owner_ = getpid();
      } catch (...) {
        // No thread: the caller closes them, as it did before.
      }
    }
    if (thread_ != nullptr) {
      try {
        pending_.reserve(pending_.size() + objects->size());
        for (auto& object : *objects) pending_.push_back(std::move(object));
      } catch (...) {
        // No room: the caller closes them.
      }
    }
  }
  work_.notify_one();
  objects->clear();
}

void CacheCloser::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return pending_.empty() && !closing_; });
}

void CacheCloser::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and nothing left
    Objects batch;
    batch.swap(pending_);
    closing_ = true;
    lock.unlock();
    batch.clear();
    lock.lock();
    closing_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

}  // namespace krel
