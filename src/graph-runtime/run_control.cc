#include "graph-runtime/run_control.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/internal_fault.h"
#include "base/interrupt.h"
#include "base/mutex.h"

namespace quennal::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// How often the thread that started a run asks the interrupt poll while it
// waits.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::chrono::milliseconds kLongestBackoff{60'000};

}  // namespace

std::chrono::milliseconds backoff_delay(std::uint32_t backoff_ms, std::uint32_t failed_attempts,
                                        double jitter) {
  const std::chrono::milliseconds base(backoff_ms);
  const std::chrono::milliseconds longest = std::max(base, kLongestBackoff);
  std::chrono::milliseconds delay = base;
  for (std::uint32_t i = 1; i < failed_attempts && delay < longest; ++i) delay *= 2;
  delay = std::min(delay, longest);
  const double scale = 0.5 + std::clamp(jitter, 0.0, 1.0) / 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(delay.count() * scale));
}

RunControl::RunControl(std::chrono::milliseconds backoff_budget, const CancelToken* caller)
    : caller_(caller),
      token_(caller),
      home_(std::this_thread::get_id()),
      budget_ms_(backoff_budget.count()) {}

bool RunControl::stopping() {
  if (!token_.cancelled() && at_home() && interrupt_requested()) token_.cancel();
  return token_.cancelled();
}

bool RunControl::reserve(std::chrono::milliseconds delay) {
  std::int64_t left = budget_ms_.load();
  do {
    if (left < delay.count()) return false;
  } while (!budget_ms_.compare_exchange_weak(left, left - delay.count()));
  return true;
}

bool RunControl::pause(std::chrono::milliseconds delay) {
  if (!at_home()) return !token_.sleep_for(delay);
  // The thread that started the run also watches for Ctrl-C.
  const Clock::time_point deadline = Clock::now() + delay;
  while (!stopping()) {
    // Rounded up: a wait cut to whole milliseconds must not end before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= left.zero()) return true;
    token_.sleep_for(std::min(left, kPollInterval));
  }
  return false;
}

namespace {

// The events that worker threads post, until the calling thread takes them.
class EventQueue {
 public:
  explicit EventQueue(std::size_t workers) : running_(workers) {}

  void post(RunEvent event) {
    {
      const MutexLock lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_one();
  }
  void worker_ended() {
    {
      const MutexLock lock(mutex_);
      --running_;
    }
    changed_.notify_one();
  }
  // Waits up to timeout for events or the end of every worker; nullopt once
  // all have ended and every event was taken.
  std::optional<std::deque<RunEvent>> take(std::chrono::milliseconds timeout) {
    MutexLock lock(mutex_);
    lock.wait_for(changed_, timeout,
                  [this]() REQUIRES(mutex_) { return !events_.empty() || running_ == 0; });
    if (events_.empty() && running_ == 0) return std::nullopt;
    return std::exchange(events_, {});
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<RunEvent> events_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_);
};

}  // namespace

void run_at_once(std::size_t count, std::size_t width, RunControl& control,
                 const std::function<void(std::size_t, const Emit&)>& work, const Emit& deliver) {
  const std::size_t workers = std::min(count, std::max<std::size_t>(width, 1));
  EventQueue queue(workers);
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(count);
  const Emit post = [&queue](RunEvent event) { queue.post(std::move(event)); };
  auto worker = [&] {
    const CancelScope scope(&control.token());
    for (std::size_t i = next++; i < count; i = next++) {
      if (control.stopped()) continue;  // the run ends: start nothing more
      try {
        work(i, post);
      } catch (...) {
        failures[i] = std::current_exception();
        control.token().cancel();
      }
    }
    queue.worker_ended();
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::exception_ptr delivery_failure;
  try {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    control.token().cancel();
    for (std::size_t i = threads.size(); i < workers; ++i) queue.worker_ended();
    delivery_failure = std::make_exception_ptr(InternalFault("cannot start a worker thread"));
  }
  while (auto events = queue.take(kPollInterval)) {
    for (RunEvent& event : *events) {
      if (delivery_failure) break;
      try {
        deliver(std::move(event));
      } catch (...) {
        delivery_failure = std::current_exception();
        control.token().cancel();
      }
    }
    control.stopping();
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (delivery_failure) std::rethrow_exception(delivery_failure);
}

}  // namespace quennal::runtime
