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
// How long a stopped run's calls may take to end before those inside an
// OpaqueCall are given up.
constexpr auto kGraceAfterStop = std::chrono::milliseconds(250);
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

RunControl::RunControl(std::chrono::milliseconds backoff_budget,
                       std::shared_ptr<const CancelToken> caller)
    : caller_(std::move(caller)),
      token_(caller_.get()),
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

// What run_at_once shares with its threads. Each thread holds it, so that
// one given up goes on with it alone.
class Crew {
 public:
  Crew(std::size_t count, std::size_t workers, std::shared_ptr<RunControl> control,
       std::shared_ptr<const void> kept)
      : control_(std::move(control)),
        kept_(std::move(kept)),
        depths_(workers, 0),
        running_(workers),
        failures_(count) {}

  RunControl& control() { return *control_; }
  // The index of the next call to make.
  std::size_t take_call() { return next_++; }

  void post(RunEvent event) {
    {
      const MutexLock lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_one();
  }
  void finish(std::size_t worker) {
    {
      const MutexLock lock(mutex_);
      depths_[worker] = kEnded;
      --running_;
    }
    changed_.notify_one();
  }
  void fail(std::size_t call, std::exception_ptr failure) {
    const MutexLock lock(mutex_);
    failures_[call] = std::move(failure);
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
  // Gives up every worker still going when each is inside an OpaqueCall;
  // whether it did. Those are left to end on their own.
  bool give_up() {
    const MutexLock lock(mutex_);
    given_up_ = std::ranges::all_of(depths_, [](std::size_t depth) { return depth > 0; });
    return given_up_;
  }
  bool has_ended(std::size_t worker) const {
    const MutexLock lock(mutex_);
    return depths_[worker] == kEnded;
  }
  bool given_up() const {
    const MutexLock lock(mutex_);
    return given_up_;
  }
  std::exception_ptr first_failure() const {
    const MutexLock lock(mutex_);
    for (const std::exception_ptr& failure : failures_) {
      if (failure) return failure;
    }
    return nullptr;
  }

  void enter(std::size_t worker) {
    const MutexLock lock(mutex_);
    ++depths_[worker];
  }
  // Whether the worker left its outermost OpaqueCall given up.
  bool leave(std::size_t worker) {
    const MutexLock lock(mutex_);
    return --depths_[worker] == 0 && given_up_;
  }

 private:
  // The depth of a worker that has ended: counted as inside an OpaqueCall.
  static constexpr std::size_t kEnded = static_cast<std::size_t>(-1);

  const std::shared_ptr<RunControl> control_;  // before kept, which may hold its tokens
  const std::shared_ptr<const void> kept_;
  std::atomic<std::size_t> next_{0};
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::deque<RunEvent> events_ GUARDED_BY(mutex_);
  std::vector<std::size_t> depths_ GUARDED_BY(mutex_);  // of OpaqueCalls, per worker
  std::size_t running_ GUARDED_BY(mutex_);
  std::vector<std::exception_ptr> failures_ GUARDED_BY(mutex_);
  bool given_up_ GUARDED_BY(mutex_) = false;
};

namespace {

// The crew, and the worker of it, that the calling thread is.
thread_local Crew* t_crew = nullptr;
thread_local std::size_t t_worker = 0;

}  // namespace

OpaqueCall::OpaqueCall() : crew_(t_crew), worker_(t_worker) {
  if (crew_ != nullptr) crew_->enter(worker_);
}

OpaqueCall::~OpaqueCall() {
  if (crew_ != nullptr) (void)crew_->leave(worker_);
}

void OpaqueCall::end() {
  Crew* crew = std::exchange(crew_, nullptr);
  if (crew != nullptr && crew->leave(worker_)) throw GivenUp{};
}

void run_at_once(std::size_t count, std::size_t width, RunControl& control,
                 const std::function<void(std::size_t, const Emit&)>& work, const Emit& deliver,
                 std::shared_ptr<const void> kept) {
  const std::size_t workers = std::min(count, std::max<std::size_t>(width, 1));
  auto crew = std::make_shared<Crew>(count, workers, control.shared_from_this(), std::move(kept));
  // Once given up, a worker touches nothing but its crew: not work, not control.
  auto worker = [crew, count, &work](std::size_t self) {
    t_crew = crew.get();
    t_worker = self;
    const CancelScope scope(&crew->control().token());
    const Emit post = [&crew](RunEvent event) { crew->post(std::move(event)); };
    for (std::size_t i = crew->take_call(); i < count; i = crew->take_call()) {
      if (crew->control().stopped()) continue;  // the run ends: start nothing more
      try {
        work(i, post);
      } catch (const GivenUp&) {
        return;
      } catch (...) {
        if (crew->given_up()) return;
        crew->fail(i, std::current_exception());
        crew->control().token().cancel();
      }
    }
    crew->finish(self);
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  std::exception_ptr delivery_failure;
  try {
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(worker, i);
  } catch (const std::system_error&) {
    control.token().cancel();
    for (std::size_t i = threads.size(); i < workers; ++i) crew->finish(i);
    delivery_failure = std::make_exception_ptr(InternalFault("cannot start a worker thread"));
  }
  std::optional<Clock::time_point> stopped_at;
  bool given_up = false;  // then the events posted before are delivered, and no more come
  while (auto events = crew->take(given_up ? std::chrono::milliseconds(0) : kPollInterval)) {
    for (RunEvent& event : *events) {
      if (delivery_failure) break;
      try {
        deliver(std::move(event));
      } catch (...) {
        delivery_failure = std::current_exception();
        control.token().cancel();
      }
    }
    if (given_up) break;
    if (!control.stopping()) continue;
    if (!stopped_at) stopped_at = Clock::now();
    given_up = Clock::now() - *stopped_at >= kGraceAfterStop && crew->give_up();
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (crew->has_ended(i)) threads[i].join();
    else threads[i].detach();
  }
  if (std::exception_ptr failure = crew->first_failure()) std::rethrow_exception(failure);
  if (delivery_failure) std::rethrow_exception(delivery_failure);
}

}  // namespace quennal::runtime
