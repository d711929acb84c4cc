# Finds libsystemd (Debian: libsystemd-dev) for sd_notify, without
# pkg-config. Defines LibSystemd_FOUND and the imported target
# LibSystemd::LibSystemd, whose header is included as <systemd/sd-daemon.h>.
include(${CMAKE_CURRENT_LIST_DIR}/find_plain_library.cmake)
quarn_find_plain_library(LibSystemd systemd/sd-daemon.h systemd)
