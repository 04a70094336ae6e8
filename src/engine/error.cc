/*
 * Translates the runtime's and the checkpoint store's failure kinds into the engine's ErrorKind. A
 * store kind is first wrapped as a runtime error, so both overloads end in the same switch.
 */
#include "engine/error.h"

namespace quennal::engine {

ErrorKind error_kind(runtime::RuntimeError::Kind kind) {
  using Kind = runtime::RuntimeError::Kind;
  switch (kind) {
    case Kind::kNodeNotDeclared:
    case Kind::kNoHandler:
    case Kind::kRecursionLimitExceeded: return ErrorKind::kRun;
    case Kind::kCheckpointConflict: return ErrorKind::kCheckpointConflict;
    case Kind::kThreadBusy: return ErrorKind::kThreadBusy;
    case Kind::kCheckpointStore: return ErrorKind::kStoreUnavailable;
    case Kind::kNoCheckpoint:
    case Kind::kCheckpointNotFound: return ErrorKind::kCheckpointNotFound;
    case Kind::kRunCompleted: return ErrorKind::kThreadCompleted;
    // Any runtime kind not listed above, such as a cancelled run, is reported as kGeneral.
    default: return ErrorKind::kGeneral;
  }
}

ErrorKind error_kind(runtime::StoreError::Kind kind) {
  // Wrapping the store kind in a checkpoint_store runtime error with an empty message, then
  // reading that error's kind back, sends the store kind through the runtime switch above.
  return error_kind(runtime::RuntimeError::checkpoint_store(runtime::StoreError(kind, "")).kind());
}

}  // namespace quennal::engine
