/*
 * Moves the body on into the shared pool, sparing a second copy of its captures.
 */
#include "Platform/Runtime/Tasks.hpp"

#include <utility>

namespace platform {

void Task(std::function<void()> body) { TaskPool::shared().detached(std::move(body)); }

}  // namespace platform
