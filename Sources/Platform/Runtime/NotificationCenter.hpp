#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Foundation/NSObject.hpp"

namespace platform {

class DispatchQueue;

struct Notification {
  std::string name;
  std::shared_ptr<NSObject> object;  // the sender; may be null
  std::map<std::string, std::any> userInfo;
};

// Delivers posted notifications to the observers registered for them.
//
// An observer names the notification (the empty name: every notification) and optionally a sender:
// then only notifications whose object is that very object (same address) reach it. Its block runs
// on the queue given at registration, asynchronously and in posting order for a serial queue or the
// main queue; without a queue it runs synchronously on the posting thread before post() returns
// (and what such a block throws leaves post()). Observers receive a notification in the order in
// which they registered.
//
// Every member may be called from any thread, also from inside a block. Once removeObserver()
// has returned, no further delivery to that observer starts, not even one already queued; one
// that had already started may finish. The centre keeps no sender alive beyond a queued delivery,
// which holds a copy of the notification.
class NotificationCenter {
 public:
  using ObserverToken = std::uint64_t;

  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Returns a token that is never 0 and never handed out twice by this centre. The queue must
  // outlive the registration and any delivery still queued on it.
  ObserverToken addObserver(std::string name, const NSObject* sender, DispatchQueue* queue,
                            std::function<void(const Notification&)> block);
  // Unknown or already removed tokens are ignored.
  void removeObserver(ObserverToken token);
  void post(const Notification& notification);

 private:
  struct Observer {
    std::string name;
    const NSObject* sender;
    DispatchQueue* queue;
    std::function<void(const Notification&)> block;
    std::atomic<bool> active{true};

    bool matches(const Notification& notification) const;
  };

  mutable std::mutex mutex_;
  std::map<ObserverToken, std::shared_ptr<Observer>> observers_;  // token order = registration order
  ObserverToken nextToken_ = 1;
};

}  // namespace platform
