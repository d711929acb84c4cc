// A C++ program built against the installed C++ client with nothing but what
// pkg-config --cflags --libs quarn-client gives: it fills a batch and asks a
// connection that was never opened, so it needs no server.
#include <quarn-data/client.h>

#include <cstdio>

int main() {
  quarn::request_batch batch;
  if (batch.store_int64("count", 42).status != quarn::reply_status::ok) return 1;
  if (batch.get_int64("co.*").status != quarn::reply_status::ok) return 1;
  quarn::client_connection connection;
  std::printf("%zu requests, %s\n", batch.size(),
              connection.is_connected() ? "connected" : "unconnected");
  return 0;
}
