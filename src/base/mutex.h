// A mutex whose discipline clang checks (-Wthread-safety): a member marked
// GUARDED_BY(m) is touched only while m is held, a function marked
// REQUIRES(m) is called only with it held. Other compilers read the marks
// as nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUENNAL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUENNAL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUENNAL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUENNAL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUENNAL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUENNAL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) QUENNAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUENNAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) QUENNAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUENNAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few functions that implement a capability out of unmarked parts.
#define NO_THREAD_SAFETY_ANALYSIS QUENNAL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quennal {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; may let it go and take it again, and waits on
// a condition variable with it, as std::unique_lock does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // Blocks until ready() holds; ready runs with the mutex held.
  template <typename Ready>
  void wait(std::condition_variable& condition, Ready ready) {
    condition.wait(lock_, ready);
  }
  // As wait, for at most span; whether ready() held.
  template <typename Rep, typename Period, typename Ready>
  bool wait_for(std::condition_variable& condition, std::chrono::duration<Rep, Period> span,
                Ready ready) {
    return condition.wait_for(lock_, span, ready);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quennal
