#include "manager/cache_closer.h"

#include <unistd.h>

namespace krel {

bool CacheCloser::InForkedChild() const {
  return thread_owner_ != 0 && thread_owner_ != getpid();
}

CacheCloser::~CacheCloser() {
  if (InForkedChild()) {
    // The parent's thread and what it shares are not ours to touch.
    (void)thread_.release();
    (void)shared_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work.notify_all();
  if (thread_ != nullptr) thread_->join();
}

void CacheCloser::Hand(Objects* objects) {
  if (objects->empty()) return;
  // In a child made by fork the caller closes them, as without a thread.
  if (!InForkedChild()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (thread_ == nullptr) {
        try {
          thread_ = std::make_unique<std::thread>(&CacheCloser::Run, this);
          thread_owner_ = getpid();
        } catch (...) {
          // No thread: the caller closes them, as it did before.
        }
      }
      if (thread_ != nullptr) {
        try {
          shared_->pending.reserve(shared_->pending.size() + objects->size());
          for (auto& object : *objects) shared_->pending.push_back(std::move(object));
        } catch (...) {
          // No room: the caller closes them.
        }
      }
    }
    shared_->work.notify_one();
  }
  objects->clear();
}

void CacheCloser::Drain() {
  if (InForkedChild()) return;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->idle.wait(lock, [this] { return shared_->pending.empty() && !shared_->closing; });
}

void CacheCloser::Run() {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    shared.work.wait(lock, [&shared] { return shared.stopping || !shared.pending.empty(); });
    if (shared.pending.empty()) return;  // stopping, and nothing left
    Objects batch;
    batch.swap(shared.pending);
    shared.closing = true;
    lock.unlock();
    batch.clear();
    lock.lock();
    shared.closing = false;
    if (shared.pending.empty()) shared.idle.notify_all();
  }
}

}  // namespace krel
