#!/usr/bin/env bash
# Runs a command (as root) in a network namespace of its own, with only loopback,
# and a private /dev/shm, so that several checkouts can run the tests at once:
# the engine's ports and the ring's name are fixed and would otherwise collide.
#   bash scripts/isolated.sh bash scripts/test.sh
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
exec unshare --net --mount bash -c 'ip link set lo up && mount -t tmpfs tmpfs /dev/shm && exec "$@"' isolated "$@"
