#pragma once

// Unstructured tasks on the shared pool: started and never awaited by their launcher.
#include <functional>

#include "Platform/Runtime/TaskPool.hpp"

namespace platform {

// Runs `body` on the shared task pool; the same as TaskPool::shared().detached(body).
void Task(std::function<void()> body);

}  // namespace platform
