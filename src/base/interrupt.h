// The host's request to stop waiting (Ctrl-C): one process-wide poll, set
// once at start-up, that every wait a person may be sitting through asks now
// and then (a model request, a store's wait for a lock, a run's wait for its
// branches). The poll may be called on any thread, without any lock held.
#pragma once

namespace quennal {

// True asks the calling thread to stop waiting.
using InterruptPoll = bool (*)();
void set_interrupt_poll(InterruptPoll poll);

// What the poll answers on this thread; false while none is set.
bool interrupt_requested();

}  // namespace quennal
