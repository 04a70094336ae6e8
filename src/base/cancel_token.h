// Stopping a run from another thread. The run carries a token: it polls it
// between steps, makes it the current token of every thread that works for
// it, and each wait of such a thread (a network wait, a pause before a
// retry) ends as soon as the token is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <optional>

#include "base/mutex.h"

namespace quennal {

class CancelToken {
 public:
  CancelToken() = default;
  // A token that is cancelled whenever parent is, as well as by its own
  // cancel(); parent must outlive it.
  explicit CancelToken(const CancelToken* parent);
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Cancels for good, from any thread: sleepers wake, and every registered
  // wake-up runs once, on this thread. Later calls do nothing.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sleeps for span, or less when the token is cancelled meanwhile; true
  // when it is cancelled (at once when it already was).
  bool sleep_for(std::chrono::milliseconds span) const;

  // A wake-up registered with on_cancel; it never runs once this ends.
  class [[nodiscard]] Registration {
   public:
    Registration(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend CancelToken;
    using Entry = std::list<std::function<void()>>::iterator;
    Registration(const CancelToken* token, Entry entry) : token_(token), entry_(entry) {}

    const CancelToken* token_;
    Entry entry_;
  };

  // Runs wake when the token is cancelled, or at once when it already is,
  // for as long as the registration lives. wake runs under the token's lock:
  // it must be quick, and it must neither block nor touch this token.
  Registration on_cancel(std::function<void()> wake) const;

  // The token this one was made under, through every parent; itself when it
  // has none.
  const CancelToken& origin() const { return parent_ != nullptr ? parent_->origin() : *this; }

 private:
  std::atomic<bool> cancelled_{false};
  mutable Mutex mutex_;
  mutable std::condition_variable woken_;
  mutable std::list<std::function<void()>> wakeups_ GUARDED_BY(mutex_);
  const CancelToken* parent_ = nullptr;
  std::optional<Registration> from_parent_;  // cancels this token with its parent
};

// The token of the run the calling thread works for; nullptr outside runs.
const CancelToken* current_cancel_token();

// Makes a token the calling thread's current one for its scope, then puts
// back the one before. The token must outlive the scope.
class [[nodiscard]] CancelScope {
 public:
  explicit CancelScope(const CancelToken* token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* previous_;
};

}  // namespace quennal
