#pragma once

// Running work on queues: serial queues with a worker thread each, the global concurrent queue and
// the main queue served by the main run loop.
#include "Platform/Runtime/DispatchQoS.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
