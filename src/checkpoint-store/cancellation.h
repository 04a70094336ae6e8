// Lets the host end a store's waits early (Ctrl-C during a wait for another
// process's write lock): a wait that the interrupt poll (base/interrupt.h)
// asks to stop fails its operation.
#pragma once

namespace quennal::store {

// Whether the interrupt poll asks the calling thread to stop waiting. Always
// false on the stores' own threads, which the host's poll must never block.
bool cancelled();

// Marks the calling thread as one of the stores' own, for its whole life.
void mark_store_thread();

}  // namespace quennal::store
