# The folders of the tree and the arrows between them, as data for the checks
# of this folder. Each entry of quarn_folder_includes is "folder: the folders
# whose files its files may include"; a folder may also include what those
# may, so each entry names only the folders right below it, as its target's
# target_link_libraries do. The arrows point down: server above protocol,
# protocol above store and net, sync, console and util at the bottom; the
# client stands beside the server, linking nothing of it, with quarn-cli and
# quarn-benchmark above it.
set(quarn_folder_includes
  "util:"
  "sync:"
  "console: sync"
  "pattern:"
  "journal: sync console"
  "store: pattern journal sync console"
  "net: sync console"
  "protocol: net store"
  "server: protocol"
  "client:"
  "cli: client pattern"
  "load: client")

# Headers that every folder may include: each holds a constant that programs
# on both sides of the protocol share, and includes no file of the tree, so no
# arrow runs back up through it.
set(quarn_shared_headers protocol/port.h)

# Folders of tests, benchmarks and fuzz targets: they may include any file,
# and no folder above names them.
set(quarn_top_folders tests bench fuzz)

# The C headers: they must compile as C as well as C++.
set(quarn_c_headers util/string.h store/store_c.h)
