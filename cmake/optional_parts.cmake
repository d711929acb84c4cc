# The parts that a configure leaves out for want of a library or a tool,
# written down so that `make` configures again once it has been installed.
#
# Each part left out calls quarn_part_left_out; the end of the configure
# writes optional-parts-missing in the build tree, one line per part: the
# Debian package to install, then the files whose appearance means the part
# can now be found. A file that exists already is not listed, so a part left
# out for another reason (CMAKE_DISABLE_FIND_PACKAGE_<name>, a library of the
# wrong kind) does not make every make configure again. `make` runs
# cmake/found-since-configure on the file before it builds.

# quarn_part_left_out(package relative_path...): each relative path
# (include/editline/readline.h, bin/dpkg-shlibdeps) is looked for below every
# prefix that the find commands search.
function(quarn_part_left_out package)
  set(prefixes ${CMAKE_PREFIX_PATH} ${CMAKE_SYSTEM_PREFIX_PATH})
  list(REMOVE_DUPLICATES prefixes)
  set(watched "")
  foreach(relative IN LISTS ARGN)
    foreach(prefix IN LISTS prefixes)
      string(REGEX REPLACE "/+$" "" prefix "${prefix}")
      set(path "${prefix}/${relative}")
      if(NOT EXISTS "${path}")
        list(APPEND watched "${path}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES watched)
  list(JOIN watched " " watched)
  set_property(GLOBAL APPEND PROPERTY QUARN_PARTS_LEFT_OUT "${package} ${watched}")
endfunction()

# Writes file afresh with the parts noted since the configure began; empty
# when none was left out.
function(quarn_write_parts_left_out file)
  get_property(parts GLOBAL PROPERTY QUARN_PARTS_LEFT_OUT)
  set(text "")
  foreach(part IN LISTS parts)
    string(APPEND text "${part}\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()
