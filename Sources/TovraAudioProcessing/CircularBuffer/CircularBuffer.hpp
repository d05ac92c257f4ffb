#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace tovra {

// A first-in-first-out buffer of bounded capacity that keeps the newest elements: when more
// arrive than fit, the oldest ones go. One ring over one allocation made at creation; it never
// grows, so appends and pops never allocate (a pop allocates only the array it returns).
//
// No lock: every call on one buffer must come from one thread at a time (a source calls it only
// from the queue that delivers its captured buffers).
template <typename T>
class CircularBuffer {
 public:
  explicit CircularBuffer(std::size_t capacity) : storage_(capacity) {}

  std::size_t capacity() const noexcept { return storage_.size(); }
  std::size_t size() const noexcept { return count_; }
  bool isEmpty() const noexcept { return count_ == 0; }
  bool isFull() const noexcept { return count_ == capacity(); }

  // Appends the elements in order, dropping the oldest held ones as needed. Of an array longer
  // than the capacity only its last `capacity` elements take part.
  void append(std::span<const T> elements) {
    const std::size_t cap = capacity();
    if (elements.size() > cap) elements = elements.last(cap);
    const std::size_t n = elements.size();
    if (n == 0) return;
    const std::size_t freeSlots = cap - count_;
    if (n > freeSlots) dropFront(n - freeSlots);
    copyIn(elements);
  }

  // When full, the oldest element goes first. A buffer of capacity 0 holds nothing, so the
  // element is dropped at once.
  void append(const T& element) {
    if (capacity() == 0) return;
    if (isFull()) dropFront(1);
    storage_[(head_ + count_) % capacity()] = element;
    ++count_;
  }

  // The oldest n elements, removed; none (and nothing changes) when fewer are held.
  std::optional<std::vector<T>> pop(std::size_t n) {
    if (n > count_) return std::nullopt;
    // Appended run by run, so the elements are written once rather than initialised first.
    std::vector<T> out;
    out.reserve(n);
    const std::size_t first = std::min(n, capacity() - head_);
    out.insert(out.end(), storage_.begin() + static_cast<std::ptrdiff_t>(head_),
               storage_.begin() + static_cast<std::ptrdiff_t>(head_ + first));
    out.insert(out.end(), storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(n - first));
    dropFront(n);
    return out;
  }

  std::optional<T> pop() {
    if (count_ == 0) return std::nullopt;
    T element = storage_[head_];
    dropFront(1);
    return element;
  }

 private:
  // Copies a run of contiguous elements with one bulk copy where the type allows it.
  static void copyRun(const T* from, std::size_t n, T* to) {
    if (n == 0) return;
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(to, from, n * sizeof(T));
    } else {
      std::copy(from, from + n, to);
    }
  }

  // Needs n <= capacity - count: writes at the tail, wrapping once at most.
  void copyIn(std::span<const T> elements) {
    const std::size_t cap = capacity();
    const std::size_t tail = (head_ + count_) % cap;
    const std::size_t first = std::min(elements.size(), cap - tail);
    copyRun(elements.data(), first, storage_.data() + tail);
    copyRun(elements.data() + first, elements.size() - first, storage_.data());
    count_ += elements.size();
  }

  void dropFront(std::size_t n) noexcept {
    count_ -= n;
    head_ = count_ == 0 ? 0 : (head_ + n) % capacity();
  }

  std::vector<T> storage_;
  std::size_t head_ = 0;  // index of the oldest element
  std::size_t count_ = 0;
};

}  // namespace tovra
