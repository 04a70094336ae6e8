// What lets a run that does several things at once stop at once: a cancel
// token every wait of the run watches, the process-wide poll that turns
// Ctrl-C into a stop, waits between attempts within the run's budget, and
// the running of a step's tasks on threads of their own, which a stopped run
// stops waiting for when they are in code it cannot stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/cancel_token.h"
#include "graph-runtime/run_records.h"

namespace quennal::runtime {

// The wait before attempt failed_attempts + 1 of a node whose retry policy
// says backoff_ms: doubling with each failed attempt up to the larger of
// backoff_ms and one minute, then scaled by 0.5 + jitter / 2 (jitter in
// [0, 1]), so retries of many runs spread out.
std::chrono::milliseconds backoff_delay(std::uint32_t backoff_ms, std::uint32_t failed_attempts,
                                        double jitter);

// One run's stop and waiting budget, shared by its threads. The run stops
// when the caller's token is cancelled, on Ctrl-C, or when one of its threads
// ends it; every thread working for the run makes token() its current one, so
// that their waits (a model request, a pause between attempts) end with it.
// Made shared (std::make_shared), so that a thread the run stopped waiting for
// keeps it, and the tokens made under it, for as long as it goes on.
class RunControl : public std::enable_shared_from_this<RunControl> {
 public:
  // caller, when given, is the token the run's caller may cancel.
  RunControl(std::chrono::milliseconds backoff_budget,
             std::shared_ptr<const CancelToken> caller = nullptr);
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  CancelToken& token() { return token_; }
  // Whether the run must stop; on the thread that started the run, the
  // interrupt poll is asked first.
  bool stopping();
  // Whether the run was stopped, without asking the interrupt poll.
  bool stopped() const { return token_.cancelled(); }
  // Whether the stop came from the caller's token rather than Ctrl-C or a
  // failing thread.
  bool cancelled_by_caller() const { return caller_ != nullptr && caller_->cancelled(); }
  // Takes delay from the budget of waits between attempts; false, taking
  // nothing, when less is left.
  bool reserve(std::chrono::milliseconds delay);
  // Sleeps for delay unless the run stops first; false when it stopped.
  bool pause(std::chrono::milliseconds delay);

 private:
  bool at_home() const { return std::this_thread::get_id() == home_; }

  const std::shared_ptr<const CancelToken> caller_;
  CancelToken token_;  // cancelled with the caller's too
  const std::thread::id home_;
  std::atomic<std::int64_t> budget_ms_;
};

// Hands an event to whoever delivers the run's events.
using Emit = std::function<void(RunEvent)>;

// Runs work(i, emit) for each i below count on up to width threads of their
// own. Meanwhile the calling thread delivers the events the calls post, in
// the order posted, and asks control whether to stop, in which case it
// requests the run's stop so that waits end and calls not yet begun are
// skipped. It returns once every call has ended; or, once the run has
// stopped and its calls have had a short while to end, as soon as each one
// still going is inside an OpaqueCall: those are given up, each going on on
// its own thread until its opaque code returns, and then ending there, with
// what that code gave dropped (GivenUp). Work therefore touches nothing that
// the caller owns from within an OpaqueCall, and kept holds what it does
// touch there (the tokens it made current, say) for as long as such a thread
// goes on. An exception from a call or from deliver requests the stop too,
// and the first one (a call's, lowest index first, before deliver's) is
// rethrown as the function returns; no event is delivered after deliver threw.
void run_at_once(std::size_t count, std::size_t width, RunControl& control,
                 const std::function<void(std::size_t, const Emit&)>& work, const Emit& deliver,
                 std::shared_ptr<const void> kept = nullptr);

// Ends, by unwinding, the work of a thread of run_at_once that its caller has
// given up: thrown as the OpaqueCall it was given up in ends.
struct GivenUp {};

class Crew;  // the threads of one run_at_once

// Spans a call into code that a run cannot stop midway (a Python function),
// on whatever thread makes it. On a thread of run_at_once, the caller may give
// up waiting for the thread while it is inside such a span, once the run has
// stopped. Spans nest; only the outermost one throws.
class [[nodiscard]] OpaqueCall {
 public:
  OpaqueCall();
  ~OpaqueCall();
  OpaqueCall(const OpaqueCall&) = delete;
  OpaqueCall& operator=(const OpaqueCall&) = delete;

  // Ends the span; throws GivenUp when the thread was given up meanwhile.
  void end();

 private:
  Crew* crew_;
  std::size_t worker_;
};

}  // namespace quennal::runtime
