#include "py-bindings/nesting.h"

#include <pthread.h>

#include <cstdint>
#include <optional>

#include "py-bindings/python_ref.h"

namespace quennal::py {

namespace {

thread_local std::size_t t_runs = 0;  // the runs open on this thread

// The lowest address of this thread's stack, once known; nullopt where the
// system does not say.
std::optional<std::uintptr_t> stack_floor() {
  thread_local std::optional<std::uintptr_t> floor = []() -> std::optional<std::uintptr_t> {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::nullopt;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(low);
  }();
  return floor;
}

// Whether the stack below this frame is shorter than the margin.
bool stack_nearly_spent() {
  const std::optional<std::uintptr_t> floor = stack_floor();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return floor && (here < *floor || here - *floor < kNestingStackMargin);
}

}  // namespace

NestedRun::NestedRun() {
  if (t_runs > 0 && stack_nearly_spent()) {
    PyErr_SetString(PyExc_RecursionError, "graph runs nested too deeply for this thread's stack");
    return;
  }
  if (Py_EnterRecursiveCall(" in a nested graph run") != 0) return;
  ++t_runs;
  entered_ = true;
}

NestedRun::~NestedRun() {
  // A thread ended by the finalizing interpreter has no thread state left.
  if (!entered_ || shut_out()) return;
  --t_runs;
  Py_LeaveRecursiveCall();
}

}  // namespace quennal::py
