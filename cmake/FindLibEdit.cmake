# Finds libedit, the line-editing library (Debian: libedit-dev), without
# pkg-config. Defines LibEdit_FOUND and the imported target LibEdit::LibEdit,
# whose header is included as <editline/readline.h>.
include(${CMAKE_CURRENT_LIST_DIR}/find_plain_library.cmake)
quarn_find_plain_library(LibEdit editline/readline.h edit)
