// The factory in use, and the test seams that make creation fail.
#include <atomic>
#include <new>

#include "platform/queue/queue_objects.h"
#include "platform/queue/qv_interfaces.h"
#include "platform/queue/qv_results.h"

namespace krel::platform {
namespace {

// Three creation calls share one template, which returns an injected failure first and otherwise
// asks the installed factory, or the built-in one when none is installed. The factory pointer and
// failure codes are process-wide atomics, read afresh on each creation.
class BuiltInFactory final : public QvObjectFactory {
 public:
  int32_t CreateQueue(std::unique_ptr<IQvQueue>* object) override {
    *object = MakeFileQueue();
    return 0;
  }
  int32_t CreateReader(std::unique_ptr<IQvQueueReader>* object) override {
    *object = MakeFileQueueReader();
    return 0;
  }
  int32_t CreateWriter(std::unique_ptr<IQvQueueWriter>* object) override {
    *object = MakeFileQueueWriter();
    return 0;
  }
};

BuiltInFactory g_built_in;
std::atomic<QvObjectFactory*> g_factory{nullptr};
// Indexed by the numeric value of QvObjectKind, so a new kind needs another slot here.
std::atomic<int32_t> g_failure[3] = {0, 0, 0};

QvObjectFactory& Factory() {
  QvObjectFactory* factory = g_factory.load(std::memory_order_acquire);
  return factory != nullptr ? *factory : g_built_in;
}

// Creation as CoCreateInstance reports it: an allocation failure is
// E_OUTOFMEMORY, never an exception.
template <typename Interface, typename Make>
int32_t Create(QvObjectKind kind, std::unique_ptr<Interface>* object, Make make) {
  if (object == nullptr) return kE_POINTER;
  // Emptied before the failure check, so an injected failure also leaves the caller with no stale
  // object.
  object->reset();
  const int32_t failure = g_failure[static_cast<int>(kind)].load(std::memory_order_relaxed);
  if (failure != 0) return failure;
  int32_t result;
  try {
    result = make(object);
  } catch (const std::bad_alloc&) {
    result = kE_OUTOFMEMORY;
  }
  if (result < 0) object->reset();
  // Success without an object becomes a failure, so a caller may use the object after any
  // non-negative result.
  if (result >= 0 && *object == nullptr) result = kE_OUTOFMEMORY;
  return result;
}

}  // namespace

int32_t CreateQvQueue(std::unique_ptr<IQvQueue>* object) {
  return Create(QvObjectKind::kQueue, object,
                [](std::unique_ptr<IQvQueue>* out) { return Factory().CreateQueue(out); });
}

int32_t CreateQvQueueReader(std::unique_ptr<IQvQueueReader>* object) {
  return Create(QvObjectKind::kReader, object,
                [](std::unique_ptr<IQvQueueReader>* out) { return Factory().CreateReader(out); });
}

int32_t CreateQvQueueWriter(std::unique_ptr<IQvQueueWriter>* object) {
  return Create(QvObjectKind::kWriter, object,
                [](std::unique_ptr<IQvQueueWriter>* out) { return Factory().CreateWriter(out); });
}

void SetQvCreateFailure(QvObjectKind kind, int32_t result) {
  // Relaxed is enough: the code stands alone and publishes no other data.
  g_failure[static_cast<int>(kind)].store(result, std::memory_order_relaxed);
}

QvObjectFactory* SetQvObjectFactory(QvObjectFactory* factory) {
  // Release pairs with the acquire load in Factory(), so a creating thread sees the new factory
  // fully built. A creation that loaded the old pointer may still be running in it after this
  // returns.
  return g_factory.exchange(factory, std::memory_order_acq_rel);
}

}  // namespace krel::platform
