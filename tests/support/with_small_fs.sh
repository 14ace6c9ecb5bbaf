#!/usr/bin/env bash
# Runs a command with a tiny file system of its own: a 64 KiB tmpfs mounted in a private mount
# namespace, its path in TV_SMALL_FS, so the command can fill it. As root the namespace is an
# ordinary one; as another user it sits in a user namespace that maps the user to root.
#
#   with_small_fs.sh CMD...    exits with CMD's status
set -euo pipefail

if [[ "${TV_SMALL_FS_INSIDE:-}" == 1 ]]; then
  unset TV_SMALL_FS_INSIDE
  dir=$(mktemp -d)
  trap 'umount "$dir" 2>/dev/null || true; rmdir "$dir" 2>/dev/null || true' EXIT
  mount -t tmpfs -o size=64k,mode=0755 tesselvoice-small "$dir"
  export TV_SMALL_FS="$dir"
  status=0
  "$@" || status=$?
  exit "$status"
fi

export TV_SMALL_FS_INSIDE=1
if [[ $(id -u) == 0 ]]; then
  exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi
if ! unshare --user --map-root-user true 2>/dev/null; then
  echo "with_small_fs: this kernel refuses user namespaces; run as root" >&2
  exit 1
fi
exec unshare --user --map-root-user --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
