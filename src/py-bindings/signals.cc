#include "py-bindings/signals.h"

#include <Python.h>

#include "base/cancel_token.h"
#include "base/interrupt.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

namespace {

// Called on whichever thread waits, with or without the GIL: takes it for
// the check. An exception raised by a handler stays set on the thread, so
// every later poll ends its wait too, until the entry function raises it.
// At interpreter exit every wait ends. A worker thread of a run sees the
// run's stop instead (signals reach only the main thread, which stops the run).
bool interrupted() {
  if (shut_out()) return true;
  if (const CancelToken* run = current_cancel_token(); run != nullptr && run->cancelled()) {
    return true;
  }
  HeldGil gil;
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

}  // namespace

void install_signal_hook() { set_interrupt_poll(interrupted); }

}  // namespace quennal::py
