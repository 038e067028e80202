#!/usr/bin/env bash
# The Debian packages that scripts/package made, used as an integrator would: lintian over them,
# their file lists disjoint, then installed with dpkg into a throwaway root and used there (the
# installed fetra, pkg-config, a C program built against libfetra-dev through pkg-config and
# through find_package), then purged, and nothing of them may be left in that root.
# The root is an overlay over this machine's own root in a private tmpfs: dpkg checks the
# dependencies against this machine's package database and writes only to the overlay.
#   deb_test.sh DEB_DIR SOURCE_DIR
set -euo pipefail
debs=$(cd "$1" && pwd -P)
source_dir=$(cd "$2" && pwd -P)
packages=(libfetra0 libfetra-dev fetra fetra-platform-standins)
failures=0
fail() { echo "packages: FAIL: $*" >&2; failures=$((failures + 1)); }
files=()
for p in "${packages[@]}"; do
  f=$(ls "$debs/${p}_"*.deb)
  files+=("$f")
  echo "packages: $(basename "$f"): $(du -k "$f" | cut -f1) KiB, installed $(dpkg-deb -f "$f" Installed-Size) KiB," \
    "Depends: $(dpkg-deb -f "$f" Depends)"
done

# lintian over the binary packages: errors and warnings fail, the rest is shown.
if ! lintian --fail-on error,warning --display-info "$debs"/*.changes; then fail "lintian"; fi

# No file in two packages.
for f in "${files[@]}"; do dpkg-deb -c "$f" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d >"$debs/shared-files"
[ ! -s "$debs/shared-files" ] || fail "files in more than one package: $(cat "$debs/shared-files")"

if [ "$(id -u)" -ne 0 ]; then
  echo "packages: the install into a throwaway root needs root (mount, chroot): skipped"
  ((failures == 0)) || exit 1
  exit 0
fi
tmp=$(mktemp -d /tmp/fetra-deb-XXXXXX)
root=$tmp/root
cleanup() {
  for m in "$root/proc" "$root/dev" "$root" "$tmp/layer"; do
    mountpoint -q "$m" && umount -l "$m"
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$tmp/layer" "$root"
mount -t tmpfs -o mode=0755 fetra-deb "$tmp/layer"
mkdir "$tmp/layer/upper" "$tmp/layer/work"
mount -t overlay fetra-deb -o lowerdir=/,upperdir="$tmp/layer/upper",workdir="$tmp/layer/work" "$root"
mount --bind /dev "$root/dev"
mount -t proc proc "$root/proc"
in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin chroot "$root" "$@"; }

# dpkg refuses the development package without the library, and takes the four together.
if dpkg --root="$root" -i "$debs"/libfetra-dev_*.deb >"$tmp/alone.log" 2>&1 ||
   ! grep -q 'depends on libfetra0' "$tmp/alone.log"; then
  cat "$tmp/alone.log" >&2; fail "libfetra-dev installed without libfetra0"
fi
dpkg --root="$root" --purge libfetra-dev >/dev/null 2>&1 || true
dpkg --root="$root" -i "${files[@]}" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "dpkg -i"; }
# The root as the packages left it: every file they list is there, and the state of the
# installed packages.
for p in "${packages[@]}"; do
  in_root dpkg-query -W -f='${Status}\n' "$p" | grep -qx 'install ok installed' || fail "$p is not installed"
done
in_root dpkg -L "${packages[@]}" | sort -u >"$tmp/listed"

version=$(in_root fetra --version) || true
[ "$version" = "fetra $(dpkg-deb -f "${files[2]}" Version)" ] || fail "installed fetra --version: $version"
libs=$(in_root pkg-config --libs fetra) || true
[ "$(echo $libs)" = "-lfetra" ] || fail "pkg-config --libs fetra: $libs"
mkdir "$root/tmp/fetra-consumer"
cp "$source_dir/tests/install/consumer.c" "$root/tmp/fetra-consumer/"
cp -r "$source_dir/tests/install/consumer" "$root/tmp/fetra-consumer/cmake"
in_root sh -c 'cd /tmp/fetra-consumer && cc -std=c99 -pedantic-errors -Wall -Wextra -Werror consumer.c -o pc_consumer $(pkg-config --cflags --libs fetra)' ||
  fail "a C program through pkg-config"
in_root sh -c 'cd /tmp/fetra-consumer && cmake -S cmake -B cmake-build >/dev/null && cmake --build cmake-build >/dev/null' ||
  fail "a C program through find_package(fetra)"
mkdir "$root/tmp/fetra-consumer/empty"
for program in pc_consumer cmake-build/consumer; do
  out=$(env -i PATH=/tmp/fetra-consumer/empty /usr/sbin/chroot "$root" /tmp/fetra-consumer/$program 2>&1) || true
  grep -q 'scp: bad context no-such-vrf' <<<"$out" && grep -q '^Command:/usr/libexec/fetra/quen_scp ' <<<"$out" &&
    grep -q '^consumer ok$' <<<"$out" || { echo "$out" >&2; fail "the installed $program"; }
done
rm -rf "$root/tmp/fetra-consumer"

# Purged, nothing of theirs is left: no file they listed, and in the overlay nothing but the
# package database's, the loader cache's and the man pages' index.
dpkg --root="$root" --purge "${packages[@]}" >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "dpkg --purge"; }
while read -r path; do
  [ -n "$path" ] && [ "$path" != /. ] || continue
  if [ -e "$root$path" ] || [ -L "$root$path" ]; then
    [ -d "$root$path" ] && [ -e "$path" ] && continue   # a directory of the system itself
    fail "left after the purge: $path"
  fi
done <"$tmp/listed"
left=$(cd "$tmp/layer/upper" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path './var/log/dpkg.log' \
         ! -path './etc/ld.so.cache' ! -path './var/cache/ldconfig/*' ! -path './var/cache/man/*' | sort)
[ -z "$left" ] || fail "left in the root after the purge: $left"
if ((failures)); then echo "packages: $failures failure(s)" >&2; exit 1; fi
echo "packages: lintian clean, installed, used and purged: ok"
