// Lets the host end a store's waits early (Ctrl-C during a wait for another
// process's write lock). The hook is process-wide and set once at start-up.
#pragma once

namespace quennal::store {

// Asked while a store waits; true ends the wait and the operation fails.
using CancellationHook = bool (*)();
void set_cancellation_hook(CancellationHook hook);

// Whether the hook asks the calling thread to stop waiting. Always false on
// the stores' own threads, which the host's hook must never block.
bool cancelled();

// Marks the calling thread as one of the stores' own, for its whole life.
void mark_store_thread();

}  // namespace quennal::store
