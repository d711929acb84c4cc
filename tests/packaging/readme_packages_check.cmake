# The README's apt-get line names exactly the build and test packages of
# .ci/packages, in their order, so the documented set-up installs what
# `make test` checks for. Variables: TREE.
file(STRINGS ${TREE}/.ci/packages lines REGEX "^[^#]")
set(packages "")
foreach(line ${lines})
  if(line MATCHES "^([^ ]+) +(build|test)$")
    list(APPEND packages ${CMAKE_MATCH_1})
  endif()
endforeach()
list(JOIN packages " " packages)
file(READ ${TREE}/README.md readme)
string(FIND "${readme}" "\n    sudo apt-get install ${packages}\n" found)
if(found EQUAL -1)
  message(FATAL_ERROR "README.md lacks the line: sudo apt-get install ${packages}")
endif()
