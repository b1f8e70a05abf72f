# Cross build for Windows x86-64 with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix:
# the posix thread model, whose winpthreads give the library its pthread.h). Programs built here
# run under wine64 through scripts/wine-run.sh, which CTest and test discovery use as the
# emulator. `cmake --preset mingw` selects this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NORV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
