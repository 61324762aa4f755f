// The built-in queue objects, counted as they are made, and a scope that
// puts a factory in use: how a test sees which queue objects the server
// and the subscribers make.
#pragma once

#include <atomic>
#include <memory>

#include "platform/queue/qv_interfaces.h"

namespace krel::test {

class CountingFactory final : public platform::QvObjectFactory {
 public:
  int32_t CreateQueue(std::unique_ptr<platform::IQvQueue>* object) override;
  int32_t CreateReader(std::unique_ptr<platform::IQvQueueReader>* object) override;
  int32_t CreateWriter(std::unique_ptr<platform::IQvQueueWriter>* object) override;

  int queues() const { return queues_.load(); }
  int readers() const { return readers_.load(); }
  int writers() const { return writers_.load(); }
  int made() const { return queues() + readers() + writers(); }

 private:
  // Atomic: a server's threads may make objects while the test looks.
  std::atomic<int> queues_{0}, readers_{0}, writers_{0};
};

// Puts `factory` in use for a scope, and the one before it back after.
class ScopedFactory {
 public:
  explicit ScopedFactory(platform::QvObjectFactory* factory);
  ~ScopedFactory();
  ScopedFactory(const ScopedFactory&) = delete;
  ScopedFactory& operator=(const ScopedFactory&) = delete;

 private:
  platform::QvObjectFactory* previous_;
};

}  // namespace krel::test
