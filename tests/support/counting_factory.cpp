/*
 * Hands out the file-based queue objects while counting each creation, and swaps the factory in
 * use for the length of a scope.
 */
#include "support/counting_factory.h"

#include "platform/queue/queue_objects.h"

namespace krel::test {

int32_t CountingFactory::CreateQueue(std::unique_ptr<platform::IQvQueue>* object) {
  ++queues_;
  *object = platform::MakeFileQueue();
  return 0;
}

int32_t CountingFactory::CreateReader(std::unique_ptr<platform::IQvQueueReader>* object) {
  ++readers_;
  *object = platform::MakeFileQueueReader();
  return 0;
}

int32_t CountingFactory::CreateWriter(std::unique_ptr<platform::IQvQueueWriter>* object) {
  ++writers_;
  *object = platform::MakeFileQueueWriter();
  return 0;
}

// Setting a factory returns the one it replaces, which the destructor puts back. Nested scopes
// must therefore end in reverse order.
ScopedFactory::ScopedFactory(platform::QvObjectFactory* factory)
    : previous_(platform::SetQvObjectFactory(factory)) {}

ScopedFactory::~ScopedFactory() { platform::SetQvObjectFactory(previous_); }

}  // namespace krel::test
