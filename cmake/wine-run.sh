#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's prefix and quiet settings.
# WINEPREFIX may be set by the caller; otherwise the test script's prefix is used.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/../build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Audio goes to the PulseAudio server of PULSE_SERVER; without one, Wine falls back
# to ALSA, which gets a silent device of its own.
export ALSA_CONFIG_PATH="${ALSA_CONFIG_PATH:-$here/wine-alsa.conf}"
export DISPLAY=
exec wine "$@"
