#!/usr/bin/env bash
# The Debian packages that scripts/package made, used as an integrator would: lintian over them,
# their file lists disjoint, then installed with dpkg into a fresh root that debootstrap makes
# (needs root and the archive that apt uses) and used there (the installed fetra, pkg-config, a
# C program built against libfetra-dev through pkg-config and through find_package), then
# purged, and nothing of them may be left in that root.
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
  echo "packages: the install into a fresh root needs root (debootstrap, chroot): skipped"
  ((failures == 0)) || exit 1
  exit 0
fi
tmp=$(mktemp -d /tmp/fetra-deb-XXXXXX)
root=$tmp/root
cleanup() {
  if mountpoint -q "$root/proc"; then umount -l "$root/proc"; fi
  mountpoint -q "$root/proc" || rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
in_root() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /usr/sbin/chroot "$root" "$@"; }

# A fresh root of this machine's release, from the archive that its apt takes it from.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=$(awk -v c="$codename" '/^URIs:/ {u = $2} /^Suites:/ {for (i = 2; i <= NF; i++) if ($i == c) {print u; exit}}' \
           /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk -v c="$codename" '$1 == "deb" && $2 !~ /^\[/ && $3 == c {print $2; exit}' \
                               /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { fail "no apt source of $codename to make a root from"; exit 1; }
debootstrap --variant=minbase "$codename" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
  { tail -n 20 "$tmp/debootstrap.log" >&2; fail "debootstrap"; exit 1; }
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root apt-get update -q >"$tmp/update.log" 2>&1 || { tail -n 20 "$tmp/update.log" >&2; fail "apt-get update in the root"; exit 1; }
snapshot() { (cd "$root" && find . -xdev ! -type d ! -path './tmp/*' ! -path './var/lib/*' ! -path './var/cache/*' \
                ! -path './var/log/*' ! -path './etc/ld.so.cache' | sort); }
snapshot >"$tmp/before"

# dpkg refuses the development package without the library; the four together it installs once
# apt has brought what they depend on (the root has nothing beyond the minimal base).
mkdir "$root/tmp/debs"
cp "${files[@]}" "$root/tmp/debs/"
if in_root dpkg -i "/tmp/debs/$(basename "${files[1]}")" >"$tmp/alone.log" 2>&1 ||
   ! grep -q 'depends on libfetra0' "$tmp/alone.log"; then
  cat "$tmp/alone.log" >&2; fail "libfetra-dev installed without libfetra0"
fi
in_root dpkg --purge libfetra-dev >/dev/null 2>&1 || true
{ in_root sh -c 'dpkg -i /tmp/debs/*.deb' || in_root apt-get install -f -y -q --no-install-recommends; } \
  >"$tmp/install.log" 2>&1 </dev/null || { cat "$tmp/install.log" >&2; fail "dpkg -i"; }
echo "packages: apt brought for them:" $(sed -n 's/^Unpacking \([^ :]*\).*/\1/p' "$tmp/install.log" | sort |
                                          grep -vxF "$(printf '%s\n' "${packages[@]}")")
rm -rf "$root/tmp/debs"
for p in "${packages[@]}"; do
  in_root dpkg-query -W -f='${Status}\n' "$p" | grep -qx 'install ok installed' || fail "$p is not installed"
done
in_root dpkg -L "${packages[@]}" | sort -u >"$tmp/listed"
snapshot >"$tmp/installed"
# What the C programs are built with.
in_root apt-get install -y -q --no-install-recommends gcc libc6-dev pkg-config cmake make >"$tmp/tools.log" 2>&1 </dev/null ||
  { tail -n 20 "$tmp/tools.log" >&2; fail "the root's compiler"; }
snapshot >"$tmp/tools"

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

# Purged, nothing of theirs is left: no file they listed, and no file that was not there before
# but for what apt brought for them and with the compiler, which stays as apt leaves it.
in_root dpkg --purge "${packages[@]}" >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "dpkg --purge"; }
while read -r path; do
  [ -n "$path" ] && [ "$path" != /. ] || continue
  if [ -e "$root$path" ] || [ -L "$root$path" ]; then
    [ -d "$root$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1 && continue   # another package's directory
    fail "left after the purge: $path"
  fi
done <"$tmp/listed"
sed 's|^/|./|' "$tmp/listed" | sort >"$tmp/theirs"
{ comm -13 "$tmp/installed" "$tmp/tools"; comm -13 "$tmp/before" "$tmp/installed" | comm -23 - "$tmp/theirs"; } |
  sort >"$tmp/brought"
snapshot | comm -13 "$tmp/before" - | comm -23 - "$tmp/brought" >"$tmp/left"
[ ! -s "$tmp/left" ] || fail "left in the root after the purge: $(cat "$tmp/left")"
if ((failures)); then echo "packages: $failures failure(s)" >&2; exit 1; fi
echo "packages: lintian clean, installed, used and purged: ok"
