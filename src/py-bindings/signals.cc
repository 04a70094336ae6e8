#include "py-bindings/signals.h"

#include <Python.h>

#include "checkpoint-store/cancellation.h"
#include "llm-gateway/http.h"
#include "py-bindings/python_ref.h"

namespace quennal::py {

namespace {

// Called on whichever thread waits, with or without the GIL: takes it for
// the check. An exception raised by a handler stays set on the thread, so
// every later poll ends its wait too, until the entry function raises it.
// At interpreter exit every wait ends.
bool interrupted() {
  if (shut_out()) return true;
  HeldGil gil;
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

}  // namespace

void install_signal_hook() {
  llm::set_cancellation_hook(interrupted);
  store::set_cancellation_hook(interrupted);
}

}  // namespace quennal::py
