# Finds the libraries as imported targets wrenvox::opus (and GoogleTest for the
# tests): pkg-config on Debian, MSYS2 and the cross build; vcpkg's CMake packages
# on Windows with MSVC.
find_package(PkgConfig QUIET)

if(PKG_CONFIG_FOUND)
  pkg_check_modules(OPUS IMPORTED_TARGET opus)
endif()
if(TARGET PkgConfig::OPUS)
  add_library(wrenvox::opus INTERFACE IMPORTED)
  target_link_libraries(wrenvox::opus INTERFACE PkgConfig::OPUS)
  if(MINGW AND CMAKE_CROSSCOMPILING)
    # Debian's opus build adds fortify and stack-protector flags; their runtime
    # (__memcpy_chk and friends) lives in libssp for mingw.
    target_link_libraries(wrenvox::opus INTERFACE ssp)
  endif()
else()
  find_package(Opus CONFIG REQUIRED)
  add_library(wrenvox::opus INTERFACE IMPORTED)
  target_link_libraries(wrenvox::opus INTERFACE Opus::opus)
endif()
