// Hand-offs to and from the work-stealing pool, made visible to ThreadSanitizer.
//
// Debian's oneTBB is not built with ThreadSanitizer, so the checker cannot see that a pool task
// starts after its caller wrote the task's input, nor that the caller reads the output after the
// task ended: every such access looks like a race, and reporting millions of them stalls a run.
// One object marks one hand-off: `handoff_out` before starting the pool and at the end of each
// task (a `PoolTask` does both), `handoff_in` at the start of each task and after the pool returns. In other builds they
// compile to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace libquon {

inline void handoff_out([[maybe_unused]] const void* mark) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(mark));
#endif
}

inline void handoff_in([[maybe_unused]] const void* mark) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(mark));
#endif
}

// One pool task's side of a hand-off: in when the task starts, out when it ends.
struct PoolTask {
  const void* mark;
  explicit PoolTask(const void* hand_off) : mark(hand_off) { handoff_in(mark); }
  ~PoolTask() { handoff_out(mark); }
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
};

}  // namespace libquon
