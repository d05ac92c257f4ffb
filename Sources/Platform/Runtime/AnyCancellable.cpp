#include "Platform/Runtime/AnyCancellable.hpp"

#include <utility>

namespace platform {

AnyCancellable::AnyCancellable(std::function<void()> onCancel)
    : state_(std::make_unique<State>()) {
  state_->onCancel = std::move(onCancel);
}

AnyCancellable::AnyCancellable(AnyCancellable&& other) noexcept = default;

AnyCancellable& AnyCancellable::operator=(AnyCancellable&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

AnyCancellable::~AnyCancellable() { cancel(); }

void AnyCancellable::cancel() {
  if (!state_) return;
  std::function<void()> action;
  {
    // The action runs under the handle's lock so that a concurrent second cancel() returns only
    // once the first one has really finished; the subscription is then guaranteed to be over.
    std::lock_guard lock(state_->mutex);
    action = std::exchange(state_->onCancel, nullptr);
    if (action) action();
  }
  // Destroyed after the lock is released and without touching this handle again: what the action
  // holds may own the handle itself (a subscriber keeping its own handle).
}

}  // namespace platform
