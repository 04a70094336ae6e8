// Lets the interpreter's signals through the engine's network waits and a
// checkpoint store's waits for another process's lock.
#pragma once

namespace quennal::py {

// Installs the hook that these waits poll: it runs the interpreter's signal
// handlers, and once one raises (Ctrl-C's KeyboardInterrupt, say), the wait
// ends and the exception stays pending for the entry function to raise.
void install_signal_hook();

}  // namespace quennal::py
