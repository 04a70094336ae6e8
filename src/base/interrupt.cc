/*
 * Holds the host's poll in an atomic pointer any thread may read; with none set, nothing is
 * reported.
 */
#include "base/interrupt.h"

#include <atomic>

namespace quennal {

namespace {

std::atomic<InterruptPoll> g_poll{nullptr};

}  // namespace

void set_interrupt_poll(InterruptPoll poll) { g_poll.store(poll, std::memory_order_release); }

bool interrupt_requested() {
  const InterruptPoll poll = g_poll.load(std::memory_order_acquire);
  return poll != nullptr && poll();
}

}  // namespace quennal
