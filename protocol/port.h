// The TCP port of the line protocol: the one the server listens on and a
// client connects to when none is given. A header of its own with nothing
// else in it, so that the server and the client library, which links nothing
// of the server's side, share the one value; it is installed beside client.h,
// which includes it.
#ifndef QUARN_PROTOCOL_PORT_H
#define QUARN_PROTOCOL_PORT_H

#include <cstdint>

namespace quarn {

constexpr uint16_t default_server_port = 2020;

}  // namespace quarn

#endif
