// Runs started from inside other runs on the same thread (a node function
// that runs a graph) end in RecursionError before the thread's stack does.
#pragma once

#include <Python.h>

#include <cstddef>

namespace quennal::py {

// Counts one more run on this thread for its scope. A nested run is refused
// once Python's recursion limit is reached or the thread's stack has less
// than kNestingStackMargin left; the first run on a thread always starts.
// The caller holds the lock.
class NestedRun {
 public:
  NestedRun();
  ~NestedRun();
  NestedRun(const NestedRun&) = delete;
  NestedRun& operator=(const NestedRun&) = delete;

  // False with RecursionError set when the run may not start.
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// What a nested run must find left of the thread's stack: enough for one
// more level of runs and the Python code of its nodes.
inline constexpr std::size_t kNestingStackMargin = std::size_t{256} << 10;

}  // namespace quennal::py
