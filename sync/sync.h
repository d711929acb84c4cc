// The one lock of the process, the mutexes and scoped locks that every lock
// of the tree should be made of, annotated so that clang's thread-safety
// analysis checks their use (sync/thread_annotations.h; a lock that is a
// plain standard-library mutex instead is checked by nothing), and the start
// of a detached thread.
//
// data_mutex guards every record of the element table, the text storage the
// records own, and the claim and release of connection slots. It has an
// exclusive side, lock() and unlock(), whose holder has the table to itself,
// and a shared side, lock_shared() and unlock_shared(), for lookups that only
// read: any number of threads hold it at once, each announcing itself in a
// cache line of its own, so that readers never write a line another reader
// writes. Neither side is recursive: nothing that takes the lock may be
// called with it held, and no thread holds it across a network transfer.
// This unit sits below the store and the transport, which both lock it.
#ifndef QUARN_SYNC_SYNC_H
#define QUARN_SYNC_SYNC_H

#include <pthread.h>
#include <stdint.h>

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

// A mutex with a shared side for readers. The exclusive side is a mutex (as
// above) whose holder, once it has the mutex, raises a flag and waits until
// no reader is inside: it checks the slot of each live thread that has one
// for a short while, then sleeps until the reader it waits for leaves. A
// reader stores into its own slot and reads the flag; when the flag is
// raised it leaves at once, watches the flag for a short while and then
// waits for the mutex as a writer would, so a stream of readers never
// starves a writer. Each thread takes a reader slot on its first shared hold
// (one of reader_slot_count, shared by every shared_mutex) and gives it back
// when it ends; a thread that finds none free holds the exclusive side
// whenever it asks for the shared one.
class QUARN_CAPABILITY("mutex") shared_mutex {
 public:
  constexpr shared_mutex() = default;
  shared_mutex(const shared_mutex&) = delete;
  shared_mutex& operator=(const shared_mutex&) = delete;

  void lock() QUARN_ACQUIRE();
  void unlock() QUARN_RELEASE();
  // True while some thread sleeps waiting for the exclusive side, a reader
  // that stepped aside for a writer included.
  bool has_waiters() const { return exclusive_.has_waiters(); }

  void lock_shared() QUARN_ACQUIRE_SHARED();
  void unlock_shared() QUARN_RELEASE_SHARED();
  // True while a writer has the exclusive side or waits for readers to leave:
  // a shared holder that lets go now lets it in. Reads a line that only
  // writers write.
  bool writer_waits() const { return writer_state_.load(std::memory_order_relaxed) != no_writer; }

  static constexpr int reader_slot_count = 64;

 private:
  static constexpr size_t cache_line = 64;
  struct alignas(cache_line) reader_slot {
    std::atomic<uint32_t> inside{0};
  };
  // What writer_state_ holds: no writer, a writer waiting for readers to
  // leave, or one asleep until a reader that leaves wakes it.
  static constexpr uint32_t no_writer = 0;
  static constexpr uint32_t writer_drains = 1;
  static constexpr uint32_t writer_sleeps = 2;

  // Announces a reader in slot; false, the slot empty again, when a writer's
  // flag is raised.
  bool try_enter(reader_slot& slot);
  void leave(reader_slot& slot);
  void wait_until_left(const reader_slot& slot);

  mutex exclusive_;
  // Read by every reader on every shared hold, written only by writers: a
  // line of its own, apart from the mutex that writers write.
  alignas(cache_line) std::atomic<uint32_t> writer_state_{no_writer};
  reader_slot slots_[reader_slot_count];
};

// Holds a mutex's exclusive side for the life of the object. unlock() lets it
// go and lock() takes it again meanwhile, so that a condition variable
// (std::condition_variable_any) can wait on the object; the destructor lets
// the mutex go only when the object holds it.
template <typename lockable>
class QUARN_SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(lockable& m) QUARN_ACQUIRE(m) : mutex_(m) { mutex_.lock(); }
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
  lockable& mutex_;
  bool held_ = true;
};

// Holds a shared_mutex's shared side for the life of the object.
class QUARN_SCOPED_CAPABILITY read_lock {
 public:
  explicit read_lock(shared_mutex& m) QUARN_ACQUIRE_SHARED(m) : mutex_(m) { mutex_.lock_shared(); }
  ~read_lock() QUARN_RELEASE() { mutex_.unlock_shared(); }
  read_lock(const read_lock&) = delete;
  read_lock& operator=(const read_lock&) = delete;

 private:
  shared_mutex& mutex_;
};

// The process-wide lock.
extern shared_mutex data_mutex;

// Starts body(argument) on a new detached thread, which nothing joins. 0 on
// success; otherwise the error number of the thread's creation (errno is left
// as it was) and nothing was started.
[[nodiscard]] int start_detached_thread(void* (*body)(void*), void* argument);

}  // namespace quarn

#endif
