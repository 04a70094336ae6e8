/*
 * A thread-local flag exempts the stores' own threads from the host's interrupt poll.
 */
#include "checkpoint-store/cancellation.h"

#include "base/interrupt.h"

namespace quennal::store {

namespace {

thread_local bool t_store_thread = false;

}  // namespace

bool cancelled() { return !t_store_thread && interrupt_requested(); }

void mark_store_thread() { t_store_thread = true; }

}  // namespace quennal::store
