#include "base/poisonable_mutex.h"

#include <exception>
#include <string>

#include "base/internal_fault.h"

namespace quennal {

PoisonableMutex::Guard PoisonableMutex::lock() { return Guard(*this); }

PoisonableMutex::Guard::Guard(PoisonableMutex& owner)
    : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (owner_.poisoned_) {
    lock_.unlock();
    throw InternalFault(std::string(owner_.fault_text_));
  }
}

PoisonableMutex::Guard::~Guard() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
}

}  // namespace quennal
