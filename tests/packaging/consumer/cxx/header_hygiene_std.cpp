// The public headers with the whole standard library in scope: none of them
// adds a global name that collides with one of std, and <string.h> stays the
// C library's.
#include <quarn-data/client.h>
#include <quarn-data/store.h>
#include <quarn-data/string.h>
#include <string.h>

#include <cstdio>
#include <mutex>
using namespace std;

mutex m;

int own_macros_survive();

int main() {
  lock_guard<mutex> hold(m);
  char text[16];
  memcpy(text, "abc", 4);
  if (strlen(text) != 3 || strlen_safe(text, 8) != 3) return 1;
  if (open_store_c(4) != 0 || store_int64_c("n", 7) != 0) return 1;
  int64_t value = 0;
  if (get_int64_c("n", &value) != 0) return 1;
  // A command on a connection never opened fails without touching a socket.
  quarn::client_connection connection;
  const quarn::ack_reply stored = connection.store_int64("n", 1);
  const char* client_state =
      stored.status == quarn::reply_status::transport_failure ? "unconnected" : "connected?";
  printf("%lld %d %s\n", static_cast<long long>(value), own_macros_survive(), client_state);
  return close_store_c();
}
