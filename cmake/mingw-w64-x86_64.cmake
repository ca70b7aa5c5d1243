# Cross-builds the 64-bit Windows console program with mingw-w64 and runs it
# under Wine. The tools default to Debian's names (the posix thread model,
# which is what its C++ runtime is built for); set the cache variables to use
# others.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
find_program(MINGW_CXX NAMES ${triple}-g++-posix ${triple}-g++
             DOC "mingw-w64 C++ compiler for 64-bit Windows")
find_program(WINE NAMES wine64 wine PATHS /usr/lib/wine
             DOC "Wine, to run the Windows program and its tests")
if(NOT MINGW_CXX)
  message(FATAL_ERROR "No mingw-w64 C++ compiler found: install Debian's "
                      "g++-mingw-w64-x86-64-posix or set MINGW_CXX")
endif()

set(CMAKE_CXX_COMPILER ${MINGW_CXX})
find_program(CMAKE_OBJDUMP NAMES ${triple}-objdump
             DOC "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the .exe under Wine, the same way as the native program.
if(WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE})
endif()
