#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "console/console.h"
#include "server/server.h"

namespace {

constexpr char prompt[] = "\nexe: break,  exit now (y/n)? ";

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Runs for the life of the process: every SIGINT and SIGTERM, blocked
// everywhere, is taken here, outside any signal handler. Interrupts that
// arrive while the prompt waits stay pending and show the prompt once more.
void* watch_signals(void*) {
  const sigset_t set = watched_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) {
      continue;
    }
    if (signal_number == SIGTERM) {
      end_process(exit_normal);
    }
    break_handler();
  }
}

// A write to a reader that has gone fails with EPIPE; a read or write on a
// terminal from a background process group fails with EIO.
constexpr int ignored_signals[] = {SIGPIPE, SIGTTIN, SIGTTOU};

bool ignore_stopping_signals() {
  for (int signal_number : ignored_signals) {
    if (signal(signal_number, SIG_IGN) == SIG_ERR) {
      return false;
    }
  }
  return true;
}

// A terminal whose foreground process group is another one cannot be read
// from here: its answer belongs to that group.
bool answer_can_be_read() {
  return !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp();
}

bool is_yes(char answer) {
  return answer == 'y' || answer == 'Y';
}

}  // namespace

bool start_interrupt_watch() {
  if (!ignore_stopping_signals()) {
    return false;
  }
  const sigset_t set = watched_signals();
  int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (result != 0) {
    errno = result;
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  result = pthread_create(&watcher, &attributes, watch_signals, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    return false;
  }
  return true;
}

void break_handler() {
  console_write(console_stream::out, prompt);
  console_drain(console_wait_ms);
  char answer[2] = {};
  // One non-blank character, white space and line ends skipped; the rest of
  // the input stays for the next prompt. No character at all ends the process
  // as "y" does.
  if (!answer_can_be_read() || scanf("%1s", answer) != 1 || is_yes(answer[0])) {
    end_process(exit_normal);
  }
}
