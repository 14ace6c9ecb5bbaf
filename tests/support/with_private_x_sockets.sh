#!/usr/bin/env bash
# Runs a command with a folder of X11 sockets of its own (a tmpfs over /tmp/.X11-unix in a mount
# namespace of its own):
#   with_private_x_sockets.sh CMD...
# An X server started with -displayfd takes the first display number whose sockets it can make. In
# a network namespace of its own its abstract socket meets no other, so it takes :0 or :1 and
# replaces the path socket of whichever server outside has that number, which then cannot be
# reached by path. With a private folder nothing outside is touched, and nothing outside can
# replace ours. Needs root, or the root of a user namespace; anyone else runs CMD as it is.
set -euo pipefail
if [[ "${TV_PRIVATE_X_SOCKETS:-}" == 1 && "${1:-}" == --inside ]]; then
  shift
  unset TV_PRIVATE_X_SOCKETS # a command inside may make a private folder of its own
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  exec "$@"
fi
if ((EUID != 0)); then
  exec "$@"
fi
mkdir -p /tmp/.X11-unix
exec env TV_PRIVATE_X_SOCKETS=1 unshare --mount --propagation private -- "$0" --inside "$@"
