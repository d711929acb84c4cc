// The shared side of shared_mutex beside its exclusive side: a writer waits
// for every reader inside, whichever reader slot the reader's thread holds,
// also where threads that held slots before have ended and their slots were
// taken again; a reader on a thread that takes its slot while a writer is
// inside waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "sync/sync.h"

namespace quarn {

namespace {

// How long the test gives a writer that wrongly passes a reader to get in.
constexpr auto time_to_pass = std::chrono::milliseconds(50);

// Threads that each take a reader slot with one shared hold and stay alive
// until released: the first idle of them let their hold go at once, the
// others keep it. Slots are taken lowest first, so the readers inside hold
// the slots above those of the idle threads.
class slot_holders {
 public:
  slot_holders(shared_mutex& mutex, int idle, int inside) {
    threads_.reserve(static_cast<size_t>(idle) + static_cast<size_t>(inside));
    for (int holder = 0; holder < idle + inside; ++holder) {
      threads_.emplace_back([this, &mutex, keeps = holder >= idle] {
        {
          read_lock lock(mutex);
          ++holding_;
          if (keeps) release_.wait();
        }
        release_.wait();
      });
      // One at a time, so that the idle threads take the lowest slots.
      while (holding_ <= holder) std::this_thread::yield();
    }
  }
  ~slot_holders() {
    release();
    for (std::thread& thread : threads_) thread.join();
  }
  slot_holders(const slot_holders&) = delete;
  slot_holders& operator=(const slot_holders&) = delete;

  void release() {
    if (!released_) release_.count_down();
    released_ = true;
  }

 private:
  std::atomic<int> holding_{0};  // threads that have taken their hold
  std::latch release_{1};
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// Threads that take a shared hold once and end, leaving their slots free.
void read_once_on_ended_threads(shared_mutex& mutex, int count) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int reader = 0; reader < count; ++reader) {
    threads.emplace_back([&mutex] { read_lock lock(mutex); });
  }
  for (std::thread& thread : threads) thread.join();
}

// Takes the exclusive side on a thread of its own while readers hold the
// shared side: it must not get in before they leave.
void expect_writer_waits_for(shared_mutex& mutex, slot_holders& readers) {
  std::atomic<bool> writer_inside{false};
  std::thread writer([&mutex, &writer_inside] {
    mutex_lock lock(mutex);
    writer_inside = true;
  });
  std::this_thread::sleep_for(time_to_pass);
  EXPECT_FALSE(writer_inside);
  readers.release();
  writer.join();
  EXPECT_TRUE(writer_inside);
}

// Readers inside in the lowest slot, in a few low ones, in the slots
// beyond the first 32 alone, in the last slot alone, and in every slot.
TEST(shared_mutex, writer_waits_for_readers_in_every_slot) {
  const int last = shared_mutex::reader_slot_count - 1;
  const int cases[][2] = {{0, 1}, {0, 3}, {32, 8}, {last, 1}, {0, last + 1}};
  for (const auto& [idle, inside] : cases) {
    SCOPED_TRACE(testing::Message() << idle << " idle, " << inside << " inside");
    shared_mutex mutex;
    slot_holders holders(mutex, idle, inside);
    expect_writer_waits_for(mutex, holders);
  }
}

TEST(shared_mutex, writer_waits_for_readers_in_slots_that_ended_threads_gave_back) {
  shared_mutex mutex;
  read_once_on_ended_threads(mutex, 50);
  slot_holders holders(mutex, 40, 5);
  expect_writer_waits_for(mutex, holders);
}

// A reader whose thread takes its slot while a writer holds the mutex waits
// for the writer to leave.
TEST(shared_mutex, reader_on_a_new_thread_waits_for_the_writer_inside) {
  shared_mutex mutex;
  read_once_on_ended_threads(mutex, 3);
  std::atomic<bool> reader_inside{false};
  std::thread reader;
  {
    mutex_lock lock(mutex);
    reader = std::thread([&mutex, &reader_inside] {
      read_lock shared(mutex);
      reader_inside = true;
    });
    std::this_thread::sleep_for(time_to_pass);
    EXPECT_FALSE(reader_inside);
  }
  reader.join();
  EXPECT_TRUE(reader_inside);
}

}  // namespace

}  // namespace quarn
