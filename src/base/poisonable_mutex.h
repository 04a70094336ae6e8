// A mutex that breaks for good when a holder leaves its critical section by
// an exception (a subscriber or handler that aborts). Every later lock() then
// throws InternalFault with the mutex's fixed text, so a half-done update is
// never observed.
#pragma once

#include <mutex>
#include <string_view>

#include "base/mutex.h"

namespace quennal {

class CAPABILITY("mutex") PoisonableMutex {
 public:
  // fault_text must outlive the mutex (a string literal).
  explicit PoisonableMutex(std::string_view fault_text) : fault_text_(fault_text) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Holds the mutex for its scope; poisons it when the scope unwinds.
  // Throws InternalFault(fault_text) when the mutex is poisoned.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(PoisonableMutex& owner) ACQUIRE(owner);
    ~Guard() RELEASE();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonableMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written with mutex_ held
  std::string_view fault_text_;
};

}  // namespace quennal
