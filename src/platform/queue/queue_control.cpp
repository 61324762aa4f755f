// Checks and repairs of the control header.
#include "platform/queue/queue_control.h"

#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"

namespace krel::platform {

bool IsUnsetControl(const QueueControl& control) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&control);
  for (size_t i = 0; i < offsetof(QueueControl, mutex); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

int32_t CheckControlFormat(const QueueControl& control, uint64_t primary_size) {
  if (control.magic.load(std::memory_order_acquire) != kControlMagic) return kQvDamaged;
  if (control.format_version != kControlFormatVersion) return kQvBadVersion;
  if (control.max_record_size == 0 ||
      control.max_record_size > static_cast<uint32_t>(kQvMaxRecordSize)) {
    return kQvDamaged;
  }
  if (control.ring_capacity != primary_size) return kQvDamaged;
  return 0;
}

bool RepairInterruptedSteps(QueueControl* control) {
  const uint64_t read = control->overflow_read.load(std::memory_order_relaxed);
  const uint64_t write = control->overflow_write.load(std::memory_order_relaxed);
  if (write == 0 && read > 0) {
    // The reset of a drained overflow file stopped after its first store.
    control->overflow_read.store(0, std::memory_order_release);
    return true;
  }
  if (read == write && write > 0) {
    // The last frame was taken, but the reset had not begun.
    control->overflow_write.store(0, std::memory_order_release);
    control->overflow_read.store(0, std::memory_order_release);
    return true;
  }
  return read == 0 && write == 0;
}

RingPositions LoadRingPositions(const QueueControl& control) {
  RingPositions p;
  // Acquire throughout: each load must not be done before the one ahead of
  // it, or the bracket around ring_write would not hold.
  p.read_before = control.ring_read.load(std::memory_order_acquire);
  p.write = control.ring_write.load(std::memory_order_acquire);
  p.read_after = control.ring_read.load(std::memory_order_acquire);
  return p;
}

int32_t CheckControlPositions(const QueueControl& control, uint64_t overflow_size) {
  const RingPositions ring = LoadRingPositions(control);
  if (!RingPositionsPlausible(ring, control.ring_capacity)) return kQvDamaged;
  // I6. Both positions only grow, so the latest loads are the largest.
  if (ring.write >= kRingPositionLimit || ring.read_after >= kRingPositionLimit) {
    return kQvDamaged;
  }
  const uint64_t overflow_read = control.overflow_read.load(std::memory_order_relaxed);
  const uint64_t overflow_write = control.overflow_write.load(std::memory_order_relaxed);
  if (overflow_read > overflow_write || overflow_write > overflow_size) return kQvDamaged;
  return 0;
}

}  // namespace krel::platform
