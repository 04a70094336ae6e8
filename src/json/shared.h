// A payload owned jointly by every copy of its handle and never changed
// while shared: copying a handle costs one counter increment, and the first
// change through a shared handle gives that handle its own copy (copy on
// write). Handles may be copied, read and dropped on several threads at once;
// one handle is, like any object, used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quennal::json {

template <typename T>
class Shared {
 public:
  // An empty payload, held without allocating.
  Shared() = default;
  explicit Shared(T value) : box_(new Box(std::move(value))) {}
  Shared(const Shared& other) : box_(other.box_) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Shared() { release(); }

  const T& get() const { return box_ == nullptr ? empty() : box_->value; }

  // The payload to change, copied first when another handle shares it.
  T& mut() {
    if (box_ == nullptr) {
      box_ = new Box(T{});
    } else if (box_->refs.load(std::memory_order_acquire) != 1) {
      Box* own = new Box(box_->value);
      release();
      box_ = own;
    }
    return box_->value;
  }

  // Whether both handles hold the same payload (so it is equal without looking).
  bool same(const Shared& other) const { return box_ == other.box_; }

 private:
  struct Box {
    explicit Box(T v) : value(std::move(v)) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };

  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }

  void release() {
    if (box_ != nullptr && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
    box_ = nullptr;
  }

  Box* box_ = nullptr;
};

}  // namespace quennal::json
