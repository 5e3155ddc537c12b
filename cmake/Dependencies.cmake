# Finds the libraries as imported targets wrenvox::opus, wrenvox::samplerate (the
# companion tools' rate converter), wrenvox::pulse (Linux only) and GoogleTest for
# the tests: pkg-config on Debian, MSYS2 and the cross build; vcpkg's CMake packages
# on Windows with MSVC.
find_package(PkgConfig QUIET)

# wrenvox::NAME for a library found through pkg-config where it has a .pc file
# (Debian, MSYS2, the cross build's prefix), or else through its CMake package
# (vcpkg): PC_MODULE, or CMAKE_PACKAGE with its target CMAKE_TARGET.
function(wrenvox_import_library name pc_module cmake_package cmake_target)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(WRENVOX_PC_${name} IMPORTED_TARGET ${pc_module})
  endif()
  add_library(wrenvox::${name} INTERFACE IMPORTED GLOBAL)
  if(TARGET PkgConfig::WRENVOX_PC_${name})
    target_link_libraries(wrenvox::${name} INTERFACE PkgConfig::WRENVOX_PC_${name})
  else()
    find_package(${cmake_package} CONFIG REQUIRED)
    target_link_libraries(wrenvox::${name} INTERFACE ${cmake_target})
  endif()
endfunction()

wrenvox_import_library(opus opus Opus Opus::opus)
if(TARGET PkgConfig::WRENVOX_PC_opus AND MINGW AND CMAKE_CROSSCOMPILING)
  # Debian's opus build adds fortify and stack-protector flags; their runtime
  # (__memcpy_chk and friends) lives in libssp for mingw.
  target_link_libraries(wrenvox::opus INTERFACE ssp)
endif()

# libsamplerate as wrenvox::samplerate: the sinks convert to a device's own rate
# when it will take no other.
wrenvox_import_library(samplerate samplerate SampleRate SampleRate::samplerate)

# libpulse as wrenvox::pulse, for the cable sink on Linux (PulseAudio, or PipeWire's
# pulse server).
if(NOT WIN32)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  add_library(wrenvox::pulse INTERFACE IMPORTED)
  target_link_libraries(wrenvox::pulse INTERFACE PkgConfig::PULSE)
endif()

# libsndfile as wrenvox::sndfile: the tools read audio files (every WAV flavour,
# FLAC and Ogg where the library has them) and write the meter's recordings.
wrenvox_import_library(sndfile sndfile SndFile SndFile::sndfile)

# CLI11 (headers only) as wrenvox::cli11, the tools' option parser. The engine's
# own command line is scanned by hand, as its callers expect.
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(wrenvox::cli11 INTERFACE IMPORTED)
target_include_directories(wrenvox::cli11 INTERFACE ${CLI11_INCLUDE_DIR})
