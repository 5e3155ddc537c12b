# Finds the libraries as imported targets wrenvox::opus, wrenvox::samplerate (the
# companion tools' rate converter), wrenvox::pulse (Linux only) and GoogleTest for
# the tests: pkg-config on Debian, MSYS2 and the cross build; vcpkg's CMake packages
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

# libsamplerate as wrenvox::samplerate: the sinks convert to a device's own rate
# when it will take no other.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SAMPLERATE IMPORTED_TARGET samplerate)
endif()
if(TARGET PkgConfig::SAMPLERATE)
  add_library(wrenvox::samplerate INTERFACE IMPORTED)
  target_link_libraries(wrenvox::samplerate INTERFACE PkgConfig::SAMPLERATE)
else()
  find_package(SampleRate CONFIG REQUIRED)
  add_library(wrenvox::samplerate INTERFACE IMPORTED)
  target_link_libraries(wrenvox::samplerate INTERFACE SampleRate::samplerate)
endif()

# libpulse as wrenvox::pulse, for the cable sink on Linux (PulseAudio, or PipeWire's
# pulse server).
if(NOT WIN32)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  add_library(wrenvox::pulse INTERFACE IMPORTED)
  target_link_libraries(wrenvox::pulse INTERFACE PkgConfig::PULSE)
endif()

# libsndfile as wrenvox::sndfile: the tools read audio files (every WAV flavour,
# FLAC and Ogg where the library has them) and write the meter's recordings.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(SNDFILE IMPORTED_TARGET sndfile)
endif()
if(TARGET PkgConfig::SNDFILE)
  add_library(wrenvox::sndfile INTERFACE IMPORTED)
  target_link_libraries(wrenvox::sndfile INTERFACE PkgConfig::SNDFILE)
else()
  find_package(SndFile CONFIG REQUIRED)
  add_library(wrenvox::sndfile INTERFACE IMPORTED)
  target_link_libraries(wrenvox::sndfile INTERFACE SndFile::sndfile)
endif()

# CLI11 (headers only) as wrenvox::cli11, the tools' option parser. The engine's
# own command line is scanned by hand, as its callers expect.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(wrenvox::cli11 INTERFACE IMPORTED)
target_include_directories(wrenvox::cli11 INTERFACE ${CLI11_INCLUDE_DIR})
