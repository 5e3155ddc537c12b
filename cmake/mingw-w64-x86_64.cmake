# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, which
# GoogleTest needs for std::mutex). WRENVOX_WINDOWS_DEPS is the prefix that
# scripts/build-windows-deps.sh filled with the target's libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT WRENVOX_WINDOWS_DEPS)
  set(WRENVOX_WINDOWS_DEPS "$ENV{WRENVOX_WINDOWS_DEPS}")
endif()
set(WRENVOX_WINDOWS_DEPS "${WRENVOX_WINDOWS_DEPS}" CACHE PATH "prefix of the cross-built libraries")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${WRENVOX_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the cross-built .pc files may be found, never the host's. CMake reads this
# file again for its own try-compile projects, where the variable is not set.
if(WRENVOX_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${WRENVOX_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# ctest runs the test executables under Wine, unchanged.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
