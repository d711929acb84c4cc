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

// The defaults 200 and 2020 are typed into this text and do not follow server.h, so a change to
// default_size there must be repeated here by hand.
constexpr char help_text[] =
    "usage: quarn-data [-s <size>] [-p <port>] [-b <address>] [-t <seconds>] [-q]\n"
    "                  [-j <file> [--fsync always|everysec|no]]\n"
    "       quarn-data --repair-journal <file>\n"
    "  -s <size>     number of elements in the table (default 200)\n"
    "  -p <port>     TCP port to listen on; its low 16 bits are used (default 2020)\n"
    "  -b <address>  IPv4 address to listen on (default every interface;\n"
    "                use 127.0.0.1 when every client runs on this machine)\n"
    "  -t <seconds>  close a connection that sends nothing for this long, does\n"
    "                not finish a command this long after it began, or takes\n"
    "                no reply for this long (default 0: never)\n"
    "  -q            leave out the progress line of each command; every other\n"
    "                line stays\n"
    "  -j, --journal <file>  keep a journal of every store and remove in file,\n"
    "                replayed at start-up (created when missing; default: none)\n"
    "  --fsync <when>  when journal records reach the disk: always (before the\n"
    "                reply), everysec (about once a second; default) or no\n"
    "                (when the system decides)\n"
    "  --repair-journal <file>  keep the records of the journal before its first\n"
    "                damage, move the bytes from there on to file.damaged, exit\n"
    "  Long options also take their value after '=': --fsync=always\n"
    "  -h, --help    print this list and exit\n"
    "  --version     print the version and exit\n";
// QUARN_VERSION has to be a macro that expands to a string literal, since the line is built by
// joining adjacent literals.
constexpr char version_line[] = "quarn-data " QUARN_VERSION "\n";

// Used only to decide on a warning: set_port neither clamps nor rejects a port above it.
constexpr int64_t highest_port = 65535;

// A number as the option scan converts it: strtol in base 10, then the low 32
// bits read as two's complement. whole is false when the text is not a whole
// number that fits those 32 bits as it stands.
struct converted {
  int64_t value;
  bool whole;
};

// Never fails: text without digits gives 0, and "12x" gives 12, both with whole false. Where long
// has 64 bits, "4294967297" (2^32 + 1) gives 1, also with whole false.
converted option_value(const char* text) {
  char* end = nullptr;
  // strtol sets errno on overflow but leaves it alone on success, so a value left from an earlier
  // call would make a good number look out of range.
  errno = 0;
  const long parsed = strtol(text, &end, 10);
  const int64_t narrowed = static_cast<int32_t>(static_cast<uint32_t>(parsed));
  // The four tests reject, in order, text with no digits, text after the number, a number beyond
  // long, and one that lost bits in the narrowing. Leading white space passes, because strtol
  // skips it.
  const bool whole = end != text && *end == '\0' && errno == 0 && narrowed == parsed;
  return {narrowed, whole};
}

// Compares the whole argument, case included, so "-s200" is not "-s" with a value.
bool is_option(const char* argument, const char* option) {
  return strcmp(argument, option) == 0;
}

// The warning does not stop the setting: "-s abc" warns here and goes on with 0, after which
// set_size warns again about a size of 0.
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

// The port is stored as given, and only the warning shows the cut to 16 bits: 70000 is reported as
// 70000 - 65536 = 4464, and -1 as 65535. Port 0 is inside the range and draws no warning here.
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

// A bad value leaves the address as it was but clears address_valid, and no later -b sets that
// flag again: one bad -b among several is enough for main to end the start.
void set_address(server_settings& settings, const char* text) {
  in_addr address{};
  if (inet_pton(AF_INET, text, &address) != 1) {
    console_print(console_stream::err,
                  "warning: -b value \"%s\" is not an IPv4 address: the server does not start\n",
                  text);
    settings.address_valid = false;
    return;
  }
  // inet_pton already writes network byte order, which is what settings.address holds, so no htonl
  // belongs here.
  settings.address = address.s_addr;
  console_print(console_stream::out, "address: %s\n", text);
}

void set_journal(server_settings& settings, const char* path) {
  // Keeps the pointer into argv and copies nothing; the text lasts as long as the process. A later
  // -j or --journal replaces it.
  settings.journal_path = path;
  console_print(console_stream::out, "journal: %s\n", path);
}

void set_fsync(server_settings& settings, const char* text) {
  // Set before the value is checked, so scan_settings can tell that the option was given even when
  // its policy was refused.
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

// The options that take a value, each with what it sets. A long one also
// takes its value joined to it by '=' ("--fsync=always").
struct valued_option {
  const char* name;
  void (*apply)(server_settings& settings, const char* value);
};
// The scan, the check for values and the joined form all work from this table, so a new row is
// enough to have an option recognised, and a name that starts with "--" gains the '=' form too.
// help_text is separate and needs its own line.
constexpr valued_option valued_options[] = {
    {"-s", set_size},    {"-p", set_port},           {"-t", set_idle_seconds}, {"-b", set_address},
    {"-j", set_journal}, {"--journal", set_journal}, {"--fsync", set_fsync},
};

// The result points into the static table and stays valid after the return; null means the
// argument is not exactly one of the names.
const valued_option* find_valued_option(const char* argument) {
  for (const valued_option& option : valued_options) {
    if (is_option(argument, option.name)) return &option;
  }
  return nullptr;
}

bool takes_value(const char* argument) {
  return find_valued_option(argument) != nullptr;
}

bool is_long_option(const char* name) {
  return name[0] == '-' && name[1] == '-';
}

// The value that argument carries joined to the long option name
// ("--name=value"), or null when argument is not written so.
const char* joined_value(const char* argument, const char* name) {
  const size_t length = strlen(name);
  // The order matters: only when the first length characters match is argument known to be long
  // enough for argument[length] to be read. The '=' test also keeps a longer word that merely
  // begins with name from matching.
  if (strncmp(argument, name, length) != 0 || argument[length] != '=') return nullptr;
  return argument + length + 1;
}

// Applies argument when it is a long valued option with its value joined to
// it; false otherwise.
bool apply_joined_option(server_settings& settings, const char* argument) {
  for (const valued_option& option : valued_options) {
    // Short options have no joined form, so "-s=5" is not applied here and scan_settings treats it
    // as an unknown argument.
    if (!is_long_option(option.name)) continue;
    if (const char* value = joined_value(argument, option.name)) {
      option.apply(settings, value);
      return true;
    }
  }
  return false;
}

}  // namespace

// The argument after the option is taken as the file whatever it looks like, even with a leading
// dash. main asks this after answer_information_option, so a "--help" anywhere on the line wins
// over a repair.
bool find_repair_request(int argc, char** argv, const char*& file) {
  constexpr char repair_option[] = "--repair-journal";
  for (int position = 1; position < argc; ++position) {
    if (is_option(argv[position], repair_option)) {
      file = position + 1 < argc ? argv[position + 1] : nullptr;
      return true;
    }
    if (const char* value = joined_value(argv[position], repair_option)) {
      file = value;
      return true;
    }
  }
  return false;
}

// Writes with fputs rather than through the console calls, because main asks this before
// console_start.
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
    // Serves only to silence the "passed over" warning for a value already used: in "-s 500", the
    // 500 is visited on its own and skipped quietly. The position > 1 test keeps the program's
    // name in argv[0] from counting as an option.
    const bool is_value = position > 1 && takes_value(argv[position - 1]);
    if (is_option(argument, "-q")) {
      settings.quiet = true;
      continue;
    }
    // Has to come before the takes_value test, which knows bare names only and would have
    // "--fsync=always" reported as passed over.
    if (apply_joined_option(settings, argument)) continue;
    if (!takes_value(argument)) {
      if (!is_value) {
        console_print(console_stream::err, "warning: argument \"%s\" is passed over\n", argument);
      }
      continue;
    }
    // Without this check the setter would receive argv[argc], a null pointer, as its text.
    if (position + 1 == argc) {
      console_print(console_stream::err, "warning: %s has no value after it and is passed over\n",
                    argument);
      continue;
    }
    // The lookup cannot give null here, since takes_value has just found the same argument. The
    // position is not moved past the value, so "-s -p 80" sets the size from "-p", which converts
    // to 0 with a warning, and then the port to 80.
    find_valued_option(argument)->apply(settings, argv[position + 1]);
  }
  // Waits until the loop is over because -j may stand after --fsync on the command line.
  if (settings.fsync_given && settings.journal_path == nullptr) {
    console_print(console_stream::err, "warning: --fsync has no effect without -j\n");
  }
  return settings;
}

}  // namespace quarn::server
