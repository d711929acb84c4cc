// The one lock of the process and the annotations that let clang's
// thread-safety analysis check its use.
//
// data_mutex guards every record of the element table, the text storage the
// records own, and the claim and release of connection slots. It is a
// non-recursive mutex: nothing that takes it may be called with it held, and
// no thread holds it across a network transfer. This unit sits below the
// store and the transport, which both lock it.
//
// Every macro carries the QUARN_ prefix so that including this header never
// collides with another header's annotation macros.
#ifndef QUARN_SYNC_SYNC_H
#define QUARN_SYNC_SYNC_H

#include <pthread.h>

#include <atomic>

namespace quarn {

// Clang's thread-safety analysis (-Wthread-safety) checks these; other
// compilers ignore them.
#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif
#define QUARN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(capability(x))
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
#define QUARN_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
#define QUARN_PT_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A non-recursive mutex with default attributes, initialised statically and
// never destroyed, so it is usable from the first instruction of main to the
// last of exit.
class QUARN_CAPABILITY("mutex") mutex {
 public:
  constexpr mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() QUARN_ACQUIRE() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&handle_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void unlock() QUARN_RELEASE() { pthread_mutex_unlock(&handle_); }
  // True while some thread waits in lock(): a holder that lets the mutex go
  // for others to run can tell when they have had their turn.
  bool has_waiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }

 private:
  pthread_mutex_t handle_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> waiting_{0};
};

// Holds a mutex for the life of the object.
class QUARN_SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) QUARN_ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
  ~mutex_lock() QUARN_RELEASE() { mutex_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& mutex_;
};

// The process-wide lock.
extern mutex data_mutex;

}  // namespace quarn

#endif
