/*
 * Cancelling flips an atomic flag under the token's mutex, runs the registered wake-ups and wakes
 * sleepers. A Registration's destructor erases its entry under that same mutex, so no wake-up runs
 * after it ends. CancelScope swaps a per-thread current-token pointer and restores it.
 */
#include "base/cancel_token.h"

#include <utility>

namespace quennal {

namespace {

thread_local const CancelToken* t_current = nullptr;

}  // namespace

CancelToken::CancelToken(const CancelToken* parent) : parent_(parent) {
  // The child's cancel() is registered with the parent, and runs at once if the parent is already
  // cancelled.
  if (parent_ != nullptr) from_parent_.emplace(parent_->on_cancel([this] { cancel(); }));
}

void CancelToken::cancel() {
  const MutexLock lock(mutex_);
  // The exchange lets only the first call run the wake-ups.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  for (const std::function<void()>& wake : wakeups_) wake();
  woken_.notify_all();
}

bool CancelToken::sleep_for(std::chrono::milliseconds span) const {
  MutexLock lock(mutex_);
  return lock.wait_for(woken_, span, [this] { return cancelled(); });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> wake) const {
  const MutexLock lock(mutex_);
  if (cancelled()) wake();
  return Registration(this, wakeups_.insert(wakeups_.end(), std::move(wake)));
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), entry_(other.entry_) {}

CancelToken::Registration::~Registration() {
  if (token_ == nullptr) return;
  const MutexLock lock(token_->mutex_);
  token_->wakeups_.erase(entry_);
}

const CancelToken* current_cancel_token() { return t_current; }

CancelScope::CancelScope(const CancelToken* token) : previous_(std::exchange(t_current, token)) {}

CancelScope::~CancelScope() { t_current = previous_; }

}  // namespace quennal
