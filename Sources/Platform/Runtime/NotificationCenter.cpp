/*
 * Registrations sit in a map behind one mutex, and post() copies the matching ones out as shared
 * pointers before it runs or queues a block. Each registration carries an atomic flag that is read
 * right before its block is called, so a removal also reaches deliveries that are already waiting
 * on a queue. The shared pointers keep a removed registration's memory valid until the last such
 * delivery has looked at that flag.
 */
#include "Platform/Runtime/NotificationCenter.hpp"

#include <utility>
#include <vector>

#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // The object is never deleted, so code that runs during static destruction at exit still finds a
  // live centre.
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter() {
  // Deliveries still queued elsewhere hold their observer; make sure they stay silent.
  std::lock_guard lock(mutex_);
  for (auto& entry : observers_) entry.second->active.store(false);
}

bool NotificationCenter::Observer::matches(const Notification& notification) const {
  if (!name.empty() && name != notification.name) return false;
  // Only addresses are compared; the registered sender is never dereferenced. A notification with
  // a null object therefore reaches only observers registered without a sender.
  return sender == nullptr || sender == notification.object.get();
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(
    std::string name, const NSObject* sender, DispatchQueue* queue,
    std::function<void(const Notification&)> block) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  observer->sender = sender;
  observer->queue = queue;
  observer->block = std::move(block);
  std::lock_guard lock(mutex_);
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = observers_.find(token);
    if (found == observers_.end()) return;
    removed = std::move(found->second);
    observers_.erase(found);
  }
  // Later posts no longer find the entry; this store stops the posts and queued deliveries that
  // took their reference before the erase.
  removed->active.store(false);
  // `removed` may hold the last reference; its block is then destroyed here, outside the lock.
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : observers_) {
      if (entry.second->matches(notification)) receivers.push_back(entry.second);
    }
  }
  // Blocks run outside the lock, so that they may add or remove observers and post themselves.
  std::shared_ptr<const Notification> queuedCopy;
  for (auto& observer : receivers) {
    if (observer->queue == nullptr) {
      if (observer->active.load()) observer->block(notification);
      continue;
    }
    // Copied at most once per post, and only if some receiver has a queue: the caller's
    // notification may be gone when the job runs.
    if (!queuedCopy) queuedCopy = std::make_shared<const Notification>(notification);
    observer->queue->async([observer, queuedCopy] {
      if (observer->active.load()) observer->block(*queuedCopy);
    });
  }
}

}  // namespace platform
