/*
 * Checks that a PoisonableMutex turns unusable only when a Guard is destroyed by an exception
 * leaving its block, and that a later Guard then throws InternalFault carrying the message given
 * to the mutex.
 */
#include "base/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/internal_fault.h"

namespace quennal {
namespace {

TEST(PoisonableMutex, BreaksOnlyWhenAHolderLeavesByAnException) {
  PoisonableMutex mutex("checkpointer mutex poisoned");
  { PoisonableMutex::Guard guard(mutex); }
  try {
    PoisonableMutex::Guard guard(mutex);
    throw std::runtime_error("holder aborted");
  } catch (const std::runtime_error&) {
  }
  try {
    PoisonableMutex::Guard guard(mutex);
    FAIL() << "a broken mutex was taken";
  } catch (const InternalFault& fault) {
    EXPECT_EQ(std::string(fault.what()), "checkpointer mutex poisoned");
  }
}

TEST(PoisonableMutex, StaysWholeWhenTakenDuringAnotherUnwinding) {
  PoisonableMutex mutex("steps mutex poisoned");
  struct TakesTheLockWhenDestroyed {
    PoisonableMutex& mutex;
    ~TakesTheLockWhenDestroyed() { PoisonableMutex::Guard guard(mutex); }
  };
  try {
    // This destructor runs during unwinding, but its own guard leaves normally, so the mutex must
    // stay usable.
    TakesTheLockWhenDestroyed taker{mutex};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_NO_THROW({ PoisonableMutex::Guard guard(mutex); });
}

}  // namespace
}  // namespace quennal
