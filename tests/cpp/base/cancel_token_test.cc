/*
 * Checks a cancel token's three duties: sleep_for waits and returns whether the token has been
 * cancelled, on_cancel callbacks run only while the object it returns is alive, and CancelScope
 * sets the calling thread's current token, restoring the outer one when it ends.
 */
#include "base/cancel_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quennal {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(CancelToken, WakesASleeperAtOnce) {
  CancelToken token;
  // Not cancelled, so the sleep runs its full millisecond and returns false.
  EXPECT_FALSE(token.sleep_for(milliseconds(1)));
  const auto began = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    token.cancel();
  });
  // The cancel from the other thread must end this sleep early and make it return true.
  EXPECT_TRUE(token.sleep_for(milliseconds(60'000)));
  canceller.join();
  // A loose bound, far under the sleep's sixty seconds, so a slow machine still passes.
  EXPECT_LT(Clock::now() - began, milliseconds(10'000));
  EXPECT_TRUE(token.sleep_for(milliseconds(60'000)));  // already cancelled: no wait
}

TEST(CancelToken, RunsEachWakeUpOnceWhileItIsRegistered) {
  CancelToken token;
  int kept = 0;
  int ended = 0;
  auto registration = token.on_cancel([&] { ++kept; });
  {
    // This registration is destroyed at the end of the block, so its callback must never run.
    auto gone = token.on_cancel([&] { ++ended; });
  }
  token.cancel();
  // A second cancel runs no callback again.
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ended, 0);
  int late = 0;
  // Registering on an already cancelled token runs the callback at once.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, CurrentTokenBelongsToTheThreadAndNests) {
  CancelToken outer;
  CancelToken inner;
  EXPECT_EQ(current_cancel_token(), nullptr);
  {
    CancelScope first(&outer);
    {
      CancelScope second(&inner);
      EXPECT_EQ(current_cancel_token(), &inner);
      // A new thread starts with no scope, so it sees no current token.
      std::thread([] { EXPECT_EQ(current_cancel_token(), nullptr); }).join();
    }
    EXPECT_EQ(current_cancel_token(), &outer);
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
}

}  // namespace
}  // namespace quennal
