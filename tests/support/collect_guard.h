// The collect guard of one of this process's subscriptions, raised and
// lowered by hand: what a collect in progress looks like to the server,
// held for as long as a test needs it.
#pragma once

#include <cstdint>
#include <memory>

namespace krel::platform {
class EventTable;
struct EventCell;
}

namespace krel::test {

class CollectGuard {
 public:
  CollectGuard();
  ~CollectGuard();  // lowers the guard when still raised
  CollectGuard(const CollectGuard&) = delete;
  CollectGuard& operator=(const CollectGuard&) = delete;

  // Raises the guard of subscription `handle`'s wake-up event; false when
  // the handle names no subscription of this process or its event.
  bool Raise(int32_t handle);
  void Lower();

 private:
  std::shared_ptr<platform::EventTable> table_;
  platform::EventCell* cell_ = nullptr;
};

}  // namespace krel::test
