#include "base/poisonable_mutex.h"

#include <exception>
#include <string>

#include "base/internal_fault.h"

namespace quennal {

// The guard takes the plain mutex inside, which clang's analysis does not see.
PoisonableMutex::Guard::Guard(PoisonableMutex& owner) NO_THREAD_SAFETY_ANALYSIS
    : owner_(owner),
      lock_(owner.mutex_),
      exceptions_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) {
    lock_.unlock();
    throw InternalFault(std::string(owner_.fault_text_));
  }
}

PoisonableMutex::Guard::~Guard() NO_THREAD_SAFETY_ANALYSIS {
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

}  // namespace quennal
