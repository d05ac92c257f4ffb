/*
 * Settles permission requests for the simulated system under one mutex. A request made after the
 * decision is answered from the state; an undecided one waits for the delay of the configured
 * answer or, with no answer configured, in a list that answerPendingRequests() empties. Both ways
 * pass through settleLocked(), so the first answer to arrive fixes the state and later ones only
 * read it.
 */
#include "Platform/Audio/Simulated/SimulatedPermission.hpp"

#include <utility>

#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

BackendPermissionState SimulatedPermission::state() const {
  const std::lock_guard lock(mutex_);
  return settings_.state;
}

// Changes the state alone: completions already in pending_ wait on until answerPendingRequests()
// is called.
void SimulatedPermission::setState(BackendPermissionState state) {
  const std::lock_guard lock(mutex_);
  settings_.state = state;
}

// Counts for later requests only, since a delayed request already carries its own copy of the
// answer.
void SimulatedPermission::setAnswer(std::optional<bool> answer) {
  const std::lock_guard lock(mutex_);
  settings_.answer = answer;
}

// The caller holds mutex_. With the state already denied, an answer of true changes nothing and
// the result is false.
bool SimulatedPermission::settleLocked(bool answer) {
  if (settings_.state == BackendPermissionState::undecided) {
    settings_.state = answer ? BackendPermissionState::granted : BackendPermissionState::denied;
  }
  return settings_.state == BackendPermissionState::granted;
}

void SimulatedPermission::answerPendingRequests(bool answer) {
  std::vector<std::function<void(bool)>> waiting;
  bool granted = false;
  {
    const std::lock_guard lock(mutex_);
    granted = settleLocked(answer);
    // The swap empties pending_ under the lock, so two threads answering at once cannot both take
    // the same completion.
    waiting.swap(pending_);
  }
  for (auto& completion : waiting) {
    DispatchQueue::global().async([completion = std::move(completion), granted] { completion(granted); });
  }
}

void SimulatedPermission::request(std::function<void(bool granted)> completion) {
  const std::lock_guard lock(mutex_);
  ++requests_;
  if (settings_.state != BackendPermissionState::undecided) {
    const bool granted = settings_.state == BackendPermissionState::granted;
    DispatchQueue::global().async([completion = std::move(completion), granted] { completion(granted); });
    return;
  }
  if (!settings_.answer) {
    pending_.push_back(std::move(completion));
    return;
  }
  // The user answers after a while; the first answer decides, later requests get the same.
  DispatchQueue::global().asyncAfter(settings_.answerDelay, [self = shared_from_this(),
                                                             completion = std::move(completion),
                                                             answer = *settings_.answer] {
    bool granted = false;
    {
      // The state may have been decided during the delay, so it is settled now and not when the
      // request was made.
      const std::lock_guard answerLock(self->mutex_);
      granted = self->settleLocked(answer);
    }
    completion(granted);
  });
}

std::size_t SimulatedPermission::requestCount() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace platform
