// A broken invariant inside the engine (a poisoned lock, an executor that
// cannot be made). It aborts the call and reaches Python as the module's own
// BaseException subtype; every other failure is a returned value.
#pragma once

#include <stdexcept>
#include <string>

namespace quennal {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quennal
