// The process-wide lock data_mutex; the mutex and scoped lock it is made of,
// annotated so that clang's thread-safety analysis checks their use
// (sync/thread_annotations.h), which every lock of the tree should use so that
// the analysis checks it too (a lock that is a plain std::mutex instead is
// checked by nothing); and the start of a detached thread.
//
// data_mutex guards every record of the element table, the text storage the
// records own, and the claim and release of connection slots. It is a
// non-recursive mutex: nothing that takes it may be called with it held, and
// no thread holds it across a network transfer. This unit sits below the
// store and the transport, which both lock it.
#ifndef QUARN_SYNC_SYNC_H
#define QUARN_SYNC_SYNC_H

#include <pthread.h>

#include <atomic>

#include "sync/thread_annotations.h"

namespace quarn {

// A non-recursive mutex with default attributes, initialised statically and
// never destroyed, so it is usable from the first instruction of main to the
// last of exit.
class QUARN_CAPABILITY("mutex") mutex {
 public:
  constexpr mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  // Tries for a short while before it sleeps: the holders of the locks here
  // hold them for about a microsecond, much less than the system's sleep and
  // wake-up of a waiter costs. Only a thread that sleeps counts as waiting.
  void lock() QUARN_ACQUIRE() {
    for (int attempt = 0; attempt < spin_attempts; ++attempt) {
      if (pthread_mutex_trylock(&handle_) == 0) return;
      for (int pause = 0; pause < pauses_per_attempt; ++pause) __builtin_ia32_pause();
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&handle_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  void unlock() QUARN_RELEASE() { pthread_mutex_unlock(&handle_); }
  // True while some thread waits in lock(): a holder that lets the mutex go
  // for others to run can tell when they have had their turn.
  bool has_waiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }

 private:
  // About 5 microseconds of trying in all where a pause takes 30 ns, as on
  // the cores this was measured on.
  static constexpr int spin_attempts = 20;
  static constexpr int pauses_per_attempt = 8;

  pthread_mutex_t handle_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> waiting_{0};
};

// Holds a mutex for the life of the object. unlock() lets it go and lock()
// takes it again meanwhile, so that a condition variable
// (std::condition_variable_any) can wait on the object; the destructor lets
// the mutex go only when the object holds it.
class QUARN_SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) QUARN_ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
  ~mutex_lock() QUARN_RELEASE() {
    if (held_) mutex_.unlock();
  }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

  void lock() QUARN_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() QUARN_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  mutex& mutex_;
  bool held_ = true;
};

// The process-wide lock.
extern mutex data_mutex;

// Starts body(argument) on a new detached thread, which nothing joins. 0 on
// success; otherwise the error number of the thread's creation (errno is left
// as it was) and nothing was started.
[[nodiscard]] int start_detached_thread(void* (*body)(void*), void* argument);

}  // namespace quarn

#endif
