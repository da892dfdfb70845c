# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread model), against the
# libraries scripts/windows.sh builds into one prefix; the programs run under wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUILLAR_WINDOWS_PREFIX=<prefix> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quillar_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quillar_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quillar_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${quillar_mingw}-windres)
set(CMAKE_AR ${quillar_mingw}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${quillar_mingw}-ranlib CACHE FILEPATH "Archive indexer")

# The prefix holding the Windows builds of the libraries (scripts/windows.sh deps prints it).
# Try-compile projects read this file again without the cache: the variable is passed on to them
# and the environment is the fallback.
set(QUILLAR_WINDOWS_PREFIX "$ENV{QUILLAR_WINDOWS_PREFIX}" CACHE PATH
    "Prefix of the Windows builds of the third-party libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLAR_WINDOWS_PREFIX)
if(NOT QUILLAR_WINDOWS_PREFIX)
  message(FATAL_ERROR "QUILLAR_WINDOWS_PREFIX is not set: run scripts/windows.sh deps and pass "
                      "the prefix it prints")
endif()

# Libraries, headers, packages and pkg-config files come from that prefix only: never from the
# build machine's /usr/include or /usr/lib. Programs (code generators and the like) are the
# build machine's. The compiler still finds its own Windows headers and import libraries.
set(CMAKE_FIND_ROOT_PATH ${QUILLAR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${QUILLAR_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# No MinGW runtime DLL beside the programs: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Debian's wine (8) runs 64-bit programs with the command wine: ctest and try_run go through it.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
