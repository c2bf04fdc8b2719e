# Cross-building the agent for 64-bit Windows with Debian's MinGW-w64.
#
# The "-posix" compilers: the "-win32" ones have no std::thread or std::mutex.
# SYNCORA_WIN_PREFIX (cache or environment) names the folder that holds the
# Windows builds of Qt, curl, OpenSSL, Connector/C, libzip and libsodium
# (scripts/windows/deps.sh fills it); /opt/syncora-win64 by default.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT SYNCORA_WIN_PREFIX)
  if(DEFINED ENV{SYNCORA_WIN_PREFIX})
    set(SYNCORA_WIN_PREFIX "$ENV{SYNCORA_WIN_PREFIX}")
  else()
    set(SYNCORA_WIN_PREFIX /opt/syncora-win64)
  endif()
endif()
set(SYNCORA_WIN_PREFIX "${SYNCORA_WIN_PREFIX}" CACHE PATH "Windows dependency prefix")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SYNCORA_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${SYNCORA_WIN_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${SYNCORA_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the Windows libraries' files only, never the machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${SYNCORA_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's build tools (moc, rcc, uic) run on this machine: Debian's own.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Qt host tools")
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Qt host CMake packages")
endif()

# -O2 rather than CMake's -O3 for Release: at -O3 MinGW's GCC 12 reports a
# false -Wrestrict inside std::string's operator+ (GCC bug 105329), and the
# Windows build is to compile as cleanly as the Linux one.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags")
