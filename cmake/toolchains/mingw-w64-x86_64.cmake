# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# MMT_WINDOWS_SDK names the folder scripts/windows/build-sdk.sh installed the
# dependencies into; it is searched before the compiler's own sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MMT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MMT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MMT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MMT_MINGW_TRIPLE}-windres)

if(NOT MMT_WINDOWS_SDK AND DEFINED ENV{MMT_WINDOWS_SDK})
  set(MMT_WINDOWS_SDK "$ENV{MMT_WINDOWS_SDK}")
endif()
# try_compile projects see the same SDK.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MMT_WINDOWS_SDK)

set(CMAKE_FIND_ROOT_PATH /usr/${MMT_MINGW_TRIPLE})
if(MMT_WINDOWS_SDK)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MMT_WINDOWS_SDK}" "${MMT_WINDOWS_SDK}/qt")
endif()
# Programs (moc, rcc, …) come from the build machine; everything linked from
# the Windows roots only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and tools run under Wine when CMake needs to run one.
find_program(MMT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(MMT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MMT_WINE})
endif()
