// The file-backed objects behind IQvQueue, IQvQueueReader and
// IQvQueueWriter, made by the built-in factory.
#pragma once

#include <memory>

#include "platform/queue/qv_interfaces.h"

namespace krel::platform {

std::unique_ptr<IQvQueue> MakeFileQueue();
std::unique_ptr<IQvQueueReader> MakeFileQueueReader();
std::unique_ptr<IQvQueueWriter> MakeFileQueueWriter();

}  // namespace krel::platform
