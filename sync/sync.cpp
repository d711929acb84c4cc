// The process-wide lock, the shared side of shared_mutex with the reader
// slots it hands out to threads, and the start of a detached thread. It
// touches nothing but the locks and the slot claims.
#include "sync/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarn {

constinit shared_mutex data_mutex;

namespace {

// A thread's reader slot is its index into every shared_mutex's slots: the
// lowest one free when it first asks for a shared hold.
constexpr int slot_not_claimed = -2;
constexpr int no_slot = -1;
thread_local int thread_slot = slot_not_claimed;

// The slots that live threads hold, a bit each. A writer looks at these
// slots alone: the slot of a thread that has ended is empty, and a thread
// that claims one after the writer read the bits sees the writer's flag,
// which the writer raised before it read them.
std::atomic<uint64_t> held_slots{0};
static_assert(shared_mutex::reader_slot_count == 64, "one bit of held_slots per slot");

uint64_t bit_of_slot(int slot) {
  return uint64_t{1} << slot;
}

// Gives the thread's slot back when the thread ends. Only a thread that
// holds no shared hold ends, so the slot it leaves is empty in every mutex.
struct slot_release {
  ~slot_release() {
    if (thread_slot >= 0) held_slots.fetch_and(~bit_of_slot(thread_slot));
  }
};

int claim_slot() {
  uint64_t held = held_slots.load();
  while (held != ~uint64_t{0}) {
    const int slot = __builtin_ctzll(~held);
    if (!held_slots.compare_exchange_weak(held, held | bit_of_slot(slot))) continue;
    thread_local slot_release release_at_exit;
    (void)release_at_exit;
    return slot;
  }
  return no_slot;
}

int calling_thread_slot() {
  if (thread_slot == slot_not_claimed) thread_slot = claim_slot();
  return thread_slot;
}

// A waiting writer checks a reader's slot this many times, a pause between,
// before it sleeps: some 30 to 50 microseconds where a pause takes 30 ns,
// much longer than a lookup by an exact name holds the shared side, and a
// fair part of a walk's batch, which holds it up to a few hundred; a sleeper
// that a leaving reader wakes can wait as long again for a core on a busy
// machine.
constexpr int drain_checks = 1200;
// A reader that found the writer flag raised looks at it this many times, a
// pause between, before it waits for the mutex: about as long as a store or
// a remove holds the exclusive side, so that readers seldom take the mutex
// the writers queue on.
constexpr int step_aside_checks = 160;

void sleep_while_equal(std::atomic<uint32_t>& word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
}

void wake_one(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace

// The bodies of the two sides are left out of the analysis: the exclusive
// side keeps its mutex from lock() to unlock(), which it cannot follow
// through the member. It checks every caller of them.
QUARN_NO_THREAD_SAFETY_ANALYSIS void shared_mutex::lock() {
  exclusive_.lock();
  // Sequentially consistent, as the readers' store into their slot and
  // their load of the flag: either a reader sees the flag or the writer sees
  // the reader inside.
  writer_state_.store(writer_drains);
  for (uint64_t held = held_slots.load(); held != 0; held &= held - 1) {
    wait_until_left(slots_[__builtin_ctzll(held)]);
  }
}

QUARN_NO_THREAD_SAFETY_ANALYSIS void shared_mutex::unlock() {
  writer_state_.store(no_writer, std::memory_order_release);
  exclusive_.unlock();
}

void shared_mutex::wait_until_left(const reader_slot& slot) {
  for (int check = 0; check < drain_checks; ++check) {
    if (slot.inside.load(std::memory_order_acquire) == 0) return;
    __builtin_ia32_pause();
  }
  // A reader that leaves while the writer sleeps turns writer_sleeps back
  // into writer_drains before it wakes the writer, so the wake-up is never
  // lost between the check and the sleep.
  for (;;) {
    writer_state_.store(writer_sleeps);
    if (slot.inside.load() == 0) break;
    sleep_while_equal(writer_state_, writer_sleeps);
  }
  writer_state_.store(writer_drains, std::memory_order_relaxed);
}

QUARN_NO_THREAD_SAFETY_ANALYSIS void shared_mutex::lock_shared() {
  const int slot_index = calling_thread_slot();
  if (slot_index == no_slot) {
    lock();
    return;
  }
  reader_slot& slot = slots_[slot_index];
  if (try_enter(slot)) return;
  // A writer has the mutex or waits for readers to leave: step aside until
  // the flag is down, for a short while, then wait behind the writers for
  // the mutex. While this thread holds the mutex no writer looks at the
  // slots, and the next one to take the mutex sees this reader inside.
  for (int check = 0; check < step_aside_checks; ++check) {
    __builtin_ia32_pause();
    if (writer_state_.load(std::memory_order_relaxed) == no_writer && try_enter(slot)) return;
  }
  exclusive_.lock();
  slot.inside.store(1, std::memory_order_relaxed);
  exclusive_.unlock();
}

bool shared_mutex::try_enter(reader_slot& slot) {
  slot.inside.store(1);
  if (writer_state_.load() == no_writer) return true;
  leave(slot);
  return false;
}

QUARN_NO_THREAD_SAFETY_ANALYSIS void shared_mutex::unlock_shared() {
  if (thread_slot == no_slot) {
    unlock();
    return;
  }
  leave(slots_[thread_slot]);
}

void shared_mutex::leave(reader_slot& slot) {
  slot.inside.store(0);
  if (writer_state_.load() != writer_sleeps) return;
  uint32_t sleeping = writer_sleeps;
  if (writer_state_.compare_exchange_strong(sleeping, writer_drains)) wake_one(writer_state_);
}

int start_detached_thread(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return result;
}

}  // namespace quarn
