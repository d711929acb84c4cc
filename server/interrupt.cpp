// Signals of quarn-data: the watcher threads that take SIGINT and SIGTERM
// with sigwait, the interrupt prompt, and the signals the process ignores. It
// touches the process's signal mask and dispositions, standard input (the
// prompt's answer) and the console; the table only through end_process.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "console/console.h"
#include "server/server.h"
#include "sync/sync.h"

namespace quarn::server {

namespace {

constexpr char prompt[] = "\nexe: break,  exit now (y/n)? ";

void end_normally() {
  end_process(exit_normal);
}

// Each watched signal has a thread of its own, so that SIGTERM ends the
// process also while the prompt waits for its answer.
struct watched_signal {
  int number;
  void (*answer)();
};

constexpr watched_signal watched_signals[] = {{SIGINT, break_handler}, {SIGTERM, end_normally}};

sigset_t signal_set(int number) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  return set;
}

// Runs for the life of the process: every arrival of the signal, blocked
// everywhere, is taken here and answered outside any signal handler.
// Interrupts that arrive while the prompt waits stay pending and show the
// prompt once more.
void* watch_signal(void* entry) {
  const watched_signal& watched = *static_cast<const watched_signal*>(entry);
  const sigset_t set = signal_set(watched.number);
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0) {
      watched.answer();
    }
  }
}

bool start_watcher(const watched_signal& watched) {
  const int result = start_detached_thread(watch_signal, const_cast<watched_signal*>(&watched));
  if (result != 0) {
    errno = result;
    return false;
  }
  return true;
}

// A write to a reader that has gone fails with EPIPE; a read or write on a
// terminal from a background process group fails with EIO; a write past the
// file size limit fails with EFBIG.
constexpr int ignored_signals[] = {SIGPIPE, SIGTTIN, SIGTTOU, SIGXFSZ};

bool ignore_stopping_signals() {
  for (int signal_number : ignored_signals) {
    if (signal(signal_number, SIG_IGN) == SIG_ERR) {
      return false;
    }
  }
  return true;
}

// A terminal whose foreground process group is another one cannot be read
// from here: its answer belongs to that group. tcgetpgrp fails on a terminal
// that is not this process's controlling terminal (a server started in a
// session of its own with a terminal as standard input); such a terminal has
// no foreground group to defer to, and reading it stops nobody.
bool answer_can_be_read() {
  if (!isatty(STDIN_FILENO)) return true;
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

bool is_yes(char answer) {
  return answer == 'y' || answer == 'Y';
}

}  // namespace

bool start_interrupt_watch() {
  if (!ignore_stopping_signals()) {
    return false;
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const watched_signal& watched : watched_signals) {
    sigaddset(&blocked, watched.number);
  }
  const int result = pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  if (result != 0) {
    errno = result;
    return false;
  }
  for (const watched_signal& watched : watched_signals) {
    if (!start_watcher(watched)) {
      return false;
    }
  }
  return true;
}

void break_handler() {
  console_write_waiting(console_stream::out, prompt, console_wait_ms);
  console_drain(console_wait_ms);
  char answer[2] = {};
  // One non-blank character, white space and line ends skipped; the rest of
  // the input stays for the next prompt. No character at all ends the process
  // as "y" does.
  if (!answer_can_be_read() || scanf("%1s", answer) != 1 || is_yes(answer[0])) {
    end_process(exit_normal);
  }
}

}  // namespace quarn::server
