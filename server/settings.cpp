// The command line of quarn-data: -h, --help and --version, and the scan of
// the options into server_settings with a console line for each setting and
// warning. It reads argv and writes standard output and the console; it
// touches neither the table nor a socket.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "console/console.h"
#include "server/server.h"

namespace quarn::server {

namespace {

constexpr char help_text[] =
    "usage: quarn-data [-s <size>] [-p <port>] [-b <address>] [-t <seconds>] [-q]\n"
    "                  [-j <file> [--fsync always|everysec|no]]\n"
    "  -s <size>     number of elements in the table (default 200)\n"
    "  -p <port>     TCP port to listen on; its low 16 bits are used (default 2020)\n"
    "  -b <address>  IPv4 address to listen on (default every interface;\n"
    "                use 127.0.0.1 when every client runs on this machine)\n"
    "  -t <seconds>  close a connection that sends nothing for this long, does\n"
    "                not finish a command this long after it began, or takes\n"
    "                no reply for this long (default 0: never)\n"
    "  -q            leave out the progress line of each command; every other\n"
    "                line stays\n"
    "  -j <file>     keep a journal of every store and remove in file, replayed\n"
    "                at start-up (created when missing; default: no journal)\n"
    "  --fsync <when>  when journal records reach the disk: always (before the\n"
    "                reply), everysec (about once a second; default) or no\n"
    "                (when the system decides)\n"
    "  -h, --help    print this list and exit\n"
    "  --version     print the version and exit\n";
constexpr char version_line[] = "quarn-data " QUARN_VERSION "\n";

constexpr int64_t highest_port = 65535;

// A number as the option scan converts it: strtol in base 10, then the low 32
// bits read as two's complement. whole is false when the text is not a whole
// number that fits those 32 bits as it stands.
struct converted {
  int64_t value;
  bool whole;
};

converted option_value(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  const int64_t narrowed = static_cast<int32_t>(static_cast<uint32_t>(parsed));
  const bool whole = end != text && *end == '\0' && errno == 0 && narrowed == parsed;
  return {narrowed, whole};
}

bool is_option(const char* argument, const char* option) {
  return strcmp(argument, option) == 0;
}

// The options that take the next argument as their value.
constexpr const char* valued_options[] = {"-s", "-p", "-b", "-t", "-j", "--fsync"};

bool takes_value(const char* argument) {
  for (const char* option : valued_options) {
    if (is_option(argument, option)) return true;
  }
  return false;
}

int64_t number_setting(const char* option, const char* text) {
  const converted number = option_value(text);
  if (!number.whole) {
    console_print(console_stream::err,
                  "warning: %s value \"%s\" is not a whole number within 32 bits: %lli is used\n",
                  option, text, static_cast<long long>(number.value));
  }
  return number.value;
}

void set_size(server_settings& settings, const char* text) {
  settings.size = number_setting("-s", text);
  console_print(console_stream::out, "size: %lli\n", static_cast<long long>(settings.size));
  if (settings.size == 0) {
    console_print(console_stream::err,
                  "warning: size 0: the table has no element, so every store fails\n");
  } else if (settings.size < 0) {
    console_print(console_stream::err,
                  "warning: size %lli is negative: the table cannot be allocated\n",
                  static_cast<long long>(settings.size));
  }
}

void set_port(server_settings& settings, const char* text) {
  settings.port = number_setting("-p", text);
  console_print(console_stream::out, "port: %lli\n", static_cast<long long>(settings.port));
  if (settings.port < 0 || settings.port > highest_port) {
    console_print(console_stream::err,
                  "warning: port %lli is outside 0-65535: the server listens on port %u\n",
                  static_cast<long long>(settings.port), static_cast<uint16_t>(settings.port));
  }
}

void set_idle_seconds(server_settings& settings, const char* text) {
  settings.idle_seconds = number_setting("-t", text);
  console_print(console_stream::out, "timeout: %lli\n",
                static_cast<long long>(settings.idle_seconds));
  if (settings.idle_seconds < 0) {
    console_print(console_stream::err,
                  "warning: time-out %lli is negative: silent connections stay open\n",
                  static_cast<long long>(settings.idle_seconds));
  }
}

void set_address(server_settings& settings, const char* text) {
  in_addr address{};
  if (inet_pton(AF_INET, text, &address) != 1) {
    console_print(console_stream::err,
                  "warning: -b value \"%s\" is not an IPv4 address: the server does not start\n",
                  text);
    settings.address_valid = false;
    return;
  }
  settings.address = address.s_addr;
  console_print(console_stream::out, "address: %s\n", text);
}

void set_journal(server_settings& settings, const char* path) {
  settings.journal_path = path;
  console_print(console_stream::out, "journal: %s\n", path);
}

void set_fsync(server_settings& settings, const char* text) {
  settings.fsync_given = true;
  if (!parse_fsync_policy(text, settings.fsync)) {
    console_print(console_stream::err,
                  "warning: --fsync value \"%s\" is not always, everysec or no: the server "
                  "does not start\n",
                  text);
    settings.fsync_valid = false;
    return;
  }
  console_print(console_stream::out, "fsync: %s\n", text);
}

void apply_option(server_settings& settings, const char* option, const char* value) {
  if (is_option(option, "-s")) set_size(settings, value);
  if (is_option(option, "-p")) set_port(settings, value);
  if (is_option(option, "-t")) set_idle_seconds(settings, value);
  if (is_option(option, "-b")) set_address(settings, value);
  if (is_option(option, "-j")) set_journal(settings, value);
  if (is_option(option, "--fsync")) set_fsync(settings, value);
}

}  // namespace

bool answer_information_option(int argc, char** argv) {
  for (int position = 1; position < argc; ++position) {
    if (is_option(argv[position], "--help") || is_option(argv[position], "-h")) {
      fputs(help_text, stdout);
      return true;
    }
    if (is_option(argv[position], "--version")) {
      fputs(version_line, stdout);
      return true;
    }
  }
  return false;
}

server_settings scan_settings(int argc, char** argv) {
  server_settings settings;
  for (int position = 1; position < argc; ++position) {
    const char* argument = argv[position];
    const bool is_value = position > 1 && takes_value(argv[position - 1]);
    if (is_option(argument, "-q")) {
      settings.quiet = true;
      continue;
    }
    if (!takes_value(argument)) {
      if (!is_value) {
        console_print(console_stream::err, "warning: argument \"%s\" is passed over\n", argument);
      }
      continue;
    }
    if (position + 1 == argc) {
      console_print(console_stream::err, "warning: %s has no value after it and is passed over\n",
                    argument);
      continue;
    }
    apply_option(settings, argument, argv[position + 1]);
  }
  if (settings.fsync_given && settings.journal_path == nullptr) {
    console_print(console_stream::err, "warning: --fsync has no effect without -j\n");
  }
  return settings;
}

}  // namespace quarn::server
