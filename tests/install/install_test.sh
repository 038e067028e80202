#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a user would: the layout, the
# exported names, a C program built through pkg-config and one through find_package, the
# installed fetra started without any loader setting, and the man pages.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/fetra-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
mkdir "$tmp/empty"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
libdir=$prefix/lib

# The library under its full version with the soname link; the stand-ins out of the global
# library directory.
[ -f "$libdir/libfetra.so.0.1.0" ] || fail "no libfetra.so.0.1.0"
[ "$(readlink "$libdir/libfetra.so.0")" = libfetra.so.0.1.0 ] || fail "libfetra.so.0 is no link to 0.1.0"
readelf -d "$libdir/libfetra.so.0.1.0" | grep -q 'Library soname: \[libfetra.so.0\]' || fail "soname"
strays=$(find "$libdir" -maxdepth 1 -name '*.so*' ! -name 'libfetra.so*')
[ -z "$strays" ] || fail "stand-ins in the library directory: $strays"
# What the library needs beside the C library and the loader are the platform's libraries, all
# found in the stand-ins' directory.
needed=$(readelf -d "$libdir/libfetra.so.0.1.0" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' |
         grep -v -e '^libc\.so' -e '^ld-linux' || true)
for lib in $needed; do
  [ -f "$libdir/fetra/$lib" ] || fail "needed $lib is not among the stand-ins"
done

# Exported: exactly the header's declarations, every transfer's included.
sed -n -e 's/^FETRA_API [^(]*[ *]\([a-z_0-9]*\)(.*/\1/p' -e 's/^FETRA_API extern .*[ *]\([a-z_0-9]*\);.*/\1/p' \
  "$prefix/include/fetra.h" | sort -u >"$tmp/declared"
nm -D --defined-only "$libdir/libfetra.so.0.1.0" | awk '{print $NF}' | sort -u >"$tmp/exported"
[ "$(wc -l <"$tmp/declared")" -ge 20 ] || fail "the header's declarations were not read"
diff -u "$tmp/declared" "$tmp/exported" || fail "the exports differ from the header's declarations"

# A C program through pkg-config. Its run path stands in for ldconfig.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion fetra)" = 0.1.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror "$here/consumer.c" -o "$tmp/pc_consumer" \
  $(pkg-config --cflags --libs fetra) -Wl,-rpath,"$(pkg-config --variable=libdir fetra)"
run_consumer() {
  local out=$1; shift
  if ! env -i PATH="$tmp/empty" "$@" >"$out" 2>&1; then fail "$* failed:"; cat "$out" >&2; return; fi
  grep -q 'scp: bad context no-such-vrf' "$out" || fail "$*: the network library was not asked"
  grep -q "^Command:$prefix/libexec/fetra/quen_scp " "$out" || fail "$*: the platform tool was not found"
  grep -q '^consumer ok$' "$out" || fail "$*: no ok"
}
run_consumer "$tmp/pc.out" "$tmp/pc_consumer"

# A C program through find_package(fetra CONFIG).
cmake -S "$here/consumer" -B "$tmp/cmake_consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/cmake.log" ||
  { cat "$tmp/cmake.log" >&2; fail "find_package configure"; }
cmake --build "$tmp/cmake_consumer" >>"$tmp/cmake.log" || { cat "$tmp/cmake.log" >&2; fail "find_package build"; }
run_consumer "$tmp/cmake.out" "$tmp/cmake_consumer/consumer"

# The installed command starts as it is, with nothing in the environment to help it.
[ "$(env -i "$prefix/bin/fetra" --version)" = "fetra 0.1.0" ] || fail "installed fetra --version"
if env -i PATH="$tmp/empty" "$prefix/bin/fetra" scp get --server 127.0.0.1 --user user --remote /r \
     --local "$tmp/l" --vrf no-such-vrf >"$tmp/fetra.out" 2>&1; then
  fail "fetra with an unknown VRF succeeded"
fi
grep -q 'scp: bad context no-such-vrf' "$tmp/fetra.out" || { cat "$tmp/fetra.out" >&2; fail "installed fetra"; }
# Its FTP tool is the installed stand-in (nothing listens on port 21 of a test host's loopback).
env -i PATH="$tmp/empty" "$prefix/bin/fetra" ftp get --server 127.0.0.1 --remote /r --local "$tmp/l" --debug \
  >"$tmp/ftp.out" 2>&1 || true
grep -q "^command_str=$prefix/libexec/fetra/ftp 0 127.0.0.1 " "$tmp/ftp.out" ||
  { cat "$tmp/ftp.out" >&2; fail "installed fetra: the FTP tool was not found"; }
[ ! -e "$tmp/l" ] || fail "a failed FTP download left a file"

# The man pages: present, and clean to the formatter.
for page in man1/fetra.1 man3/libfetra.3 man3/fetra_scp_get.3; do
  [ -s "$prefix/share/man/$page" ] || fail "no man page $page"
done
for page in "$prefix/share/man/man1/fetra.1" "$prefix/share/man/man3/libfetra.3"; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
done

if ((failures)); then echo "$failures failure(s)" >&2; exit 1; fi
echo "install test: ok"
