// The engine's log records, handed to Python's logging under "quennal":
// "quennal.runtime" for node executions, "quennal.llm" for provider requests,
// "quennal.llm.bodies" for request and reply texts, which records only when
// that logger's own level is set low enough, and "quennal.store" for the
// checkpoint stores (a database server's notices).
#pragma once

namespace quennal::py {

// Reads the loggers' levels into the engine's thresholds, installing the sink
// on first use. Call with the interpreter lock held as a call that may log
// begins; between calls the engine never takes the lock for a level that is
// off. Never raises: a failure leaves logging off and is reported as
// unraisable.
void refresh_log_levels();

}  // namespace quennal::py
