#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "server/server.h"

namespace {

// The conversion of an option value: strtol in base 10, then the low 32 bits
// read as two's complement.
int64_t option_value(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

bool is_option(const char* argument, const char* option) {
  return strcmp(argument, option) == 0;
}

}  // namespace

server_settings scan_settings(int argc, char** argv) {
  server_settings settings;
  // The last argument has no value after it, so it is passed over whatever it is.
  for (int position = 1; position + 1 < argc; ++position) {
    const char* value = argv[position + 1];
    if (is_option(argv[position], "-s")) {
      settings.size = option_value(value);
      printf("size: %lli\n", static_cast<long long>(settings.size));
    }
    if (is_option(argv[position], "-p")) {
      settings.port = option_value(value);
      printf("port: %lli\n", static_cast<long long>(settings.port));
    }
  }
  return settings;
}
