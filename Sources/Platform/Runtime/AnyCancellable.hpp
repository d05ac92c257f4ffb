#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// A handle that ends something (in practice a subscription) when it is cancelled or destroyed.
//
// Move-only. cancel() is idempotent and may be called from any thread, also concurrently with
// another cancel() of the same handle: the cancel action runs exactly once, and every cancel() call
// returns only after it has finished. The action may call cancel() on its own handle again (that
// call returns at once). Moving from a handle leaves it empty; assigning to a handle cancels what it
// held before. Destroying a handle and using it from another thread at the same time is not allowed.
class AnyCancellable {
 public:
  AnyCancellable() = default;
  explicit AnyCancellable(std::function<void()> onCancel);
  AnyCancellable(AnyCancellable&& other) noexcept;
  AnyCancellable& operator=(AnyCancellable&& other) noexcept;
  AnyCancellable(const AnyCancellable&) = delete;
  AnyCancellable& operator=(const AnyCancellable&) = delete;
  ~AnyCancellable();

  void cancel();

 private:
  struct State {
    std::recursive_mutex mutex;  // recursive so that the action may cancel its own handle
    std::function<void()> onCancel;
  };
  std::unique_ptr<State> state_;
};

}  // namespace platform
