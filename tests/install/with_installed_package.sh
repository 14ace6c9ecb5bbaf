#!/usr/bin/env bash
# Usage: with_installed_package.sh BUILD_DIR SOURCE_DIR TEST_PROGRAM
#
# Makes the .deb of BUILD_DIR with CPack and checks it the way a player's system would see it:
# lintian finds no error; apt can satisfy its dependencies; dpkg installs it into a fresh root;
# the launcher entry and the metainfo validate; every library of every installed binary resolves
# (ldd, with the build and source trees hidden) and, like every file the running program maps,
# comes from the package or from a package its dependencies bring. TEST_PROGRAM then starts the
# installed program (tests/install/installed_program_test.cpp) with these in its environment:
#   TV_INSTALLED_ROOT    the fresh root the package is installed in
#   TV_HIDDEN_TREES      the build and source trees, to hide from the program (':' between)
#   TV_MAPPED_FILES_OUT  where it writes the files the running program mapped
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
test_program=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
step() { echo "== $*"; }

step "package"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; exit 1; }
deb=$(echo "$work"/package/*.deb)
[[ -f "$deb" ]] || { echo "no .deb made" >&2; cat "$work/cpack.log"; exit 1; }
dpkg-deb --field "$deb" Package Version Depends Recommends
echo "size: $(stat -c %s "$deb") bytes"

step "lintian"
# Warnings are printed, errors fail the test.
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
((lintian_status == 0)) || { echo "lintian reports errors" >&2; exit 1; }

step "dependencies resolve on this system"
apt-get install --simulate --quiet "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
grep -q '^Inst tessel-voice ' "$work/apt.log" || { cat "$work/apt.log"; exit 1; }

step "install into a fresh root"
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
# The root holds this package alone: its dependencies are the system's, which the library
# lookup below reaches without a chroot. The one link into a dependency's files, the icon font
# (relative to /usr), gets the system's fonts in the root in the same way.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; exit 1; }
dpkg --root="$root" --status tessel-voice | grep -q '^Status: install ok installed' \
  || { echo "dpkg did not record the package as installed" >&2; exit 1; }
ln -s /usr/share/fonts "$root/usr/share/fonts"
font="$root/usr/lib/tessel-voice/data/engine_assets/fonts/MaterialIcons-Regular.ttf"
[[ -e "$font" ]] || { echo "the icon font link does not resolve: $(readlink "$font")" >&2; exit 1; }

step "launcher entry and metainfo"
entry="$root/usr/share/applications/net.grimwold.TesselVoice.desktop"
desktop-file-validate "$entry"
exec_command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[[ -x "$root/usr/bin/$exec_command" ]] || { echo "the entry runs '$exec_command', which is not in /usr/bin" >&2; exit 1; }
appstreamcli validate --no-net "$root/usr/share/metainfo/net.grimwold.TesselVoice.metainfo.xml"
# The tree as a whole: the entry the metainfo launches and its icon are where it says.
appstreamcli validate-tree --no-net "$root"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512; do
  icon="$root/usr/share/icons/hicolor/$size/apps/net.grimwold.TesselVoice.png"
  [[ "$(identify -format '%m %wx%h' "$icon")" == "PNG $size" ]] || { echo "bad icon $icon" >&2; exit 1; }
done

# The build tree first: it may lie inside the source tree, which hides it once mounted over.
hidden="$build:$source"
in_clean_namespace() {
  local flags=(--mount --propagation private)
  ((EUID == 0)) || flags=(--map-root-user "${flags[@]}")
  unshare "${flags[@]}" -- sh -c \
    'IFS=:; for d in $TV_HIDDEN_TREES; do mount -t tmpfs tmpfs "$d" || exit 97; done; exec "$@"' sh "$@"
}
export TV_HIDDEN_TREES="$hidden"

step "library lookup of every installed binary, without the build and source trees"
: >"$work/resolved.txt"
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'\x7fELF' || continue
  # Every search path it carries is relative to itself.
  for entry in $(readelf -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p' | tr ':' ' '); do
    [[ "$entry" == '$ORIGIN'* ]] || { echo "${file#"$root"} searches $entry for libraries" >&2; exit 1; }
  done
  in_clean_namespace ldd "$file" >"$work/ldd.txt" 2>&1 || { cat "$work/ldd.txt"; exit 1; }
  if grep -q 'not found' "$work/ldd.txt"; then
    echo "$file:" >&2; grep 'not found' "$work/ldd.txt" >&2; exit 1
  fi
  sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' "$work/ldd.txt" >>"$work/resolved.txt"
  echo "${file#"$root"}: $(grep -c '=>' "$work/ldd.txt") libraries resolved"
done < <(find "$root/usr" -type f -print0)
grep -F -e "$build" -e "$source" "$work/resolved.txt" && { echo "resolved from the build or source tree" >&2; exit 1; }
# The package's own libraries, as ldd resolved them from inside it.
grep -q "^$root/usr/lib/tessel-voice/lib/libtv_engine.so$" "$work/resolved.txt" \
  || { echo "libtv_engine.so was not found in the package's private folder" >&2; exit 1; }
readlink -f $(sort -u "$work/resolved.txt") | python3 "$(dirname "$0")/dependency_closure.py" "$deb" "$root"

step "the installed program"
export TV_INSTALLED_ROOT="$root" TV_MAPPED_FILES_OUT="$work/mapped.txt"
export XDG_CONFIG_HOME="$work/config"
"$test_program"
step "the files the running program mapped"
python3 "$(dirname "$0")/dependency_closure.py" "$deb" "$root" <"$work/mapped.txt"
