#include "py-bindings/signals.h"

#include <Python.h>

#include "graph-runtime/run_control.h"
#include "llm-gateway/http.h"

namespace quennal::py {

namespace {

// Called on whichever thread waits, with or without the GIL: takes it for
// the check. An exception raised by a handler stays set on the thread, so
// every later poll ends its wait too, until the entry function raises it.
// A worker thread of a run sees the run's stop instead (signals reach only
// the main thread, which stops the run).
bool interrupted() {
  if (runtime::StopSignal* stop = runtime::current_stop_signal(); stop && stop->requested()) {
    return true;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  bool raised = PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
  PyGILState_Release(gil);
  return raised;
}

}  // namespace

void install_signal_hook() {
  llm::set_cancellation_hook(interrupted);
  runtime::set_interrupt_poll(interrupted);
}

}  // namespace quennal::py
