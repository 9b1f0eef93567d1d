# The part of the mingw-w64 toolchain files both Windows targets share; the including file sets
# CMAKE_SYSTEM_PROCESSOR and GIFFILTER_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)

# The win32 thread model where both are installed: the posix one would tie the DLL and the test
# programs to the winpthread DLL.
find_program(GIFFILTER_MINGW_GCC NAMES ${GIFFILTER_MINGW_PREFIX}-gcc-win32 ${GIFFILTER_MINGW_PREFIX}-gcc REQUIRED)
find_program(GIFFILTER_MINGW_GXX NAMES ${GIFFILTER_MINGW_PREFIX}-g++-win32 ${GIFFILTER_MINGW_PREFIX}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${GIFFILTER_MINGW_GCC})
set(CMAKE_CXX_COMPILER ${GIFFILTER_MINGW_GXX})
set(CMAKE_RC_COMPILER ${GIFFILTER_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GIFFILTER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when it is there; its loader hands 64-bit programs to the 64-bit Wine.
find_program(GIFFILTER_WINE NAMES wine)
if(GIFFILTER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GIFFILTER_WINE})
endif()
