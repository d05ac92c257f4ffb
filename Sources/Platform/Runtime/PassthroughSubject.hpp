#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Runtime/AnyCancellable.hpp"

namespace platform {

// A subject that passes every value on to its current subscribers. It never fails and never
// completes, and it stores nothing: a subscriber only sees values sent after it subscribed.
//
// Threads:
// - send() calls every current subscriber synchronously on the sending thread, in the order in which
//   they subscribed, and returns after the last one has returned. Values sent one after another from
//   one thread reach each subscriber in that order. Sends from several threads at once are allowed;
//   they are then not ordered with one another.
// - sink() and cancelling a subscription may happen on any thread at any time, also from inside a
//   subscriber while a value is being sent (a subscriber may cancel itself or another subscription,
//   or subscribe anew). Nothing here waits for a subscriber, so none of this can deadlock.
// - Once cancel() of a subscription's handle has returned, no further value starts in that
//   subscriber; a value that had already started may still finish (cancel() never waits for it, so
//   what a subscriber uses must stay alive on its own). A subscription made during a send does not
//   receive the value being sent.
// - The handle holds the subject only weakly: it may outlive the subject, and cancelling it then
//   does nothing more than stop the subscriber.
// - A subscriber's function object is destroyed on whichever thread drops the last reference to it
//   (the cancelling thread or a sender that was passing a value at the time).
// - A subscriber must not throw: an exception leaves send() and the later subscribers miss the value.
//
// send() allocates nothing and holds no lock while subscribers run: it takes a reference to an
// immutable snapshot of the subscriber list (a lock held just for that copy), and sink() and cancel()
// replace the snapshot (copy on write). That keeps the per-chunk path cheap.
template <typename Output>
class PassthroughSubject {
 public:
  using ReceiveValue = std::function<void(const Output&)>;

  PassthroughSubject() : core_(std::make_shared<Core>()) {}
  PassthroughSubject(const PassthroughSubject&) = delete;
  PassthroughSubject& operator=(const PassthroughSubject&) = delete;
  ~PassthroughSubject() = default;

  void send(const Output& value) {
    const auto snapshot = core_->snapshot();
    for (const auto& subscriber : *snapshot) {
      if (subscriber->active.load()) subscriber->receiveValue(value);
    }
  }

  [[nodiscard]] AnyCancellable sink(ReceiveValue receiveValue) {
    auto subscriber = std::make_shared<Subscriber>(std::move(receiveValue));
    core_->add(subscriber);
    std::weak_ptr<Core> weakCore = core_;
    return AnyCancellable([weakCore = std::move(weakCore), subscriber = std::move(subscriber)] {
      subscriber->active.store(false);
      if (auto core = weakCore.lock()) core->remove(subscriber.get());
    });
  }

  std::size_t subscriberCount() const {
    return core_->snapshot()->size();
  }

 private:
  struct Subscriber {
    explicit Subscriber(ReceiveValue function) : receiveValue(std::move(function)) {}
    const ReceiveValue receiveValue;
    // Cleared first on cancel, so that senders holding an older snapshot skip the subscriber.
    std::atomic<bool> active{true};
  };

  using List = std::vector<std::shared_ptr<Subscriber>>;

  struct Core {
    // Guards `subscribers` itself, not the list it points to (which never changes once published).
    // Held only to copy or replace the pointer, never while a subscriber runs.
    mutable std::mutex mutex;
    std::shared_ptr<const List> subscribers = std::make_shared<const List>();

    std::shared_ptr<const List> snapshot() const {
      std::lock_guard lock(mutex);
      return subscribers;
    }

    void add(std::shared_ptr<Subscriber> subscriber) {
      std::lock_guard lock(mutex);
      auto next = std::make_shared<List>(*subscribers);
      next->push_back(std::move(subscriber));
      subscribers = std::move(next);
    }

    void remove(const Subscriber* subscriber) {
      std::shared_ptr<const List> previous;  // released after the lock: it may hold the last references
      std::lock_guard lock(mutex);
      auto next = std::make_shared<List>();
      next->reserve(subscribers->size());
      std::copy_if(subscribers->begin(), subscribers->end(), std::back_inserter(*next),
                   [subscriber](const auto& entry) { return entry.get() != subscriber; });
      previous = std::exchange(subscribers, std::move(next));
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace platform
