// The engine's one vocabulary of failures reported to its callers. Every
// entry operation and user-graph call fails with one of these kinds; a
// binding maps each kind to one error type of its own and shows the text
// unchanged.
#pragma once

#include <string>

#include "graph-runtime/interfaces.h"
#include "graph-runtime/runtime.h"

namespace quennal::engine {

enum class ErrorKind {
  kGeneral,             // any other: an argument the call does not take, a cancelled
                        // run, an unknown route
  kInvalidGraph,        // a definition, its DSL text or its bindings make no graph
  kComponent,           // a component cannot be built from its parameters, or failed alone
  kRun,                 // a run ended without a final state
  kCheckpointConflict,  // another writer continued the thread first
  kThreadBusy,          // another live worker holds the thread
  kStoreUnavailable,    // the checkpoint store could not be reached or failed
  kCheckpointNotFound,  // the thread has no checkpoint, or none with the id asked for
  kThreadCompleted,     // the thread's run completed: there is nothing to resume
};

ErrorKind error_kind(runtime::RuntimeError::Kind kind);
ErrorKind error_kind(runtime::StoreError::Kind kind);

// A failed call: what kind of failure, and the text to show.
struct Error {
  ErrorKind kind;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace quennal::engine
