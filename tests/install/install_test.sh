#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a user would: the layout, the
# exported names, a C program built through pkg-config and one through find_package, the
# installed fetra started without any loader setting, and the man pages. Then the stand-ins'
# platform SDK alone in a prefix of its own, and the library built against it as for a switch.
#   install_test.sh BUILD_DIR SOURCE_DIR     (CC and CXX: the compilers of the platform build)
set -euo pipefail
build=$(cd "$1" && pwd -P)
source_dir=$(cd "$2" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/fetra-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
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
headers=$(find "$prefix/include" -type f ! -name fetra.h)
[ -z "$headers" ] || fail "headers beside fetra.h: $headers"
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
# fetra asks the stand-ins where the library finds them, and names the VRF itself.
grep -qx "fetra: the platform knows no VRF named 'no-such-vrf'" "$tmp/fetra.out" ||
  { cat "$tmp/fetra.out" >&2; fail "installed fetra did not name the unknown VRF"; }
# Its FTP tool is the installed stand-in (nothing listens on port 21 of a test host's loopback).
env -i PATH="$tmp/empty" "$prefix/bin/fetra" ftp get --server 127.0.0.1 --remote /r --local "$tmp/l" --debug \
  >"$tmp/ftp.out" 2>&1 || true
grep -q "^command_str=$prefix/libexec/fetra/ftp 0 127.0.0.1 " "$tmp/ftp.out" ||
  { cat "$tmp/ftp.out" >&2; fail "installed fetra: the FTP tool was not found"; }
[ ! -e "$tmp/l" ] || fail "a failed FTP download left a file"

# The stand-ins' table: an example in the configuration directory that loads as it is, never
# the table itself (a reinstall would overwrite the host's own).
example=$prefix/etc/fetra/platform-table.example
[ -f "$example" ] || fail "no $example"
[ ! -e "$prefix/etc/fetra/platform-table" ] || fail "the install made the platform table itself"
env -i PATH="$tmp/empty" FETRA_PLATFORM_TABLE="$example" "$prefix/bin/fetra" scp get --server 127.0.0.1 \
  --user user --remote /r --local "$tmp/l" --vrf no-such-vrf >"$tmp/example.out" 2>&1 || true
grep -q 'scp: bad context no-such-vrf' "$tmp/example.out" && ! grep -q 'platform table' "$tmp/example.out" ||
  { cat "$tmp/example.out" >&2; fail "the example table does not load"; }

# The man pages: present, and clean to the formatter.
for page in man1/fetra.1 man3/libfetra.3 man3/fetra_scp_get.3; do
  [ -s "$prefix/share/man/$page" ] || fail "no man page $page"
done
for page in "$prefix/share/man/man1/fetra.1" "$prefix/share/man/man3/libfetra.3"; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
done

# The platform SDK of the stand-ins: their libraries and the platform's headers, nothing else.
sdk=$tmp/sdk
cmake --install "$build" --component platform-sdk --prefix "$sdk" >"$tmp/sdk.log"
for f in include/quen_tftp.h include/uriparse.h include/qarv_util.h include/platform_netlibs.h \
         lib/libquen_tftp.so lib/liburiparse.so lib/libqarvutil.so; do
  [ -f "$sdk/$f" ] || fail "the platform SDK has no $f"
done
others=$(find "$sdk" -type f ! -path "$sdk/include/*.h" ! -path "$sdk/lib/lib*.so*")
[ -z "$others" ] || fail "the platform SDK holds more than headers and libraries: $others"
[ ! -e "$sdk/include/fetra.h" ] && [ ! -e "$sdk/include/platform_table.h" ] ||
  fail "the platform SDK holds headers that are not the platform's"

# The library alone against that SDK, as for a switch: no stand-in is built.
platform_build=$tmp/platform-build
werror=$(sed -n 's/^FETRA_WERROR:BOOL=//p' "$build/CMakeCache.txt")
if ! cmake -S "$source_dir" -B "$platform_build" -G Ninja -DFETRA_PLATFORM_STANDINS=OFF -DFETRA_TESTS=OFF \
       -DFETRA_WERROR="${werror:-OFF}" -DCMAKE_PREFIX_PATH="$sdk" >"$tmp/platform.log" 2>&1 ||
   ! ninja -C "$platform_build" -j "$(nproc)" fetra >>"$tmp/platform.log" 2>&1; then
  cat "$tmp/platform.log" >&2
  fail "the platform build"
else
  plib=$(readlink -f "$platform_build/src/libfetra.so")
  [ ! -e "$platform_build/platform" ] || fail "the platform build built stand-ins"
  grep -q "$sdk/lib/libquen_tftp.so" "$platform_build/CMakeCache.txt" ||
    fail "the platform build did not find the SDK's TFTP client library"
  # It needs the SDK's libraries by their sonames, and nothing else beside the C library.
  needed=$(readelf -d "$plib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  sonames=
  for lib in quen_tftp uriparse qarvutil; do
    soname=$(readelf -d "$sdk/lib/lib$lib.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    soname=${soname:-lib$lib.so}
    sonames="$sonames $soname"
    grep -qxF "$soname" <<<"$needed" || fail "the platform build does not need $soname"
  done
  for lib in $needed; do
    case " $sonames " in *" $lib "*) continue ;; esac
    case $lib in libc.so.* | ld-linux*) ;; *) fail "the platform build needs $lib" ;; esac
  done
  # No run path into the trees it was built in: on the switch they are not there.
  runpath=$(readelf -d "$plib" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  IFS=: read -ra entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    [ -n "$entry" ] || { fail "the platform build's run path has an empty entry (the working directory)"; continue; }
    resolved=$(realpath -m "${entry//\$ORIGIN/$(dirname "$plib")}")
    case $resolved/ in
      "$tmp"/* | "$source_dir"/* | "$build"/*) fail "the platform build's run path names $entry" ;;
    esac
  done
  nm -D --defined-only "$plib" | awk '{print $NF}' | sort -u >"$tmp/platform_exported"
  diff -u "$tmp/declared" "$tmp/platform_exported" ||
    fail "the platform build's exports differ from the header's declarations"
fi

if ((failures)); then echo "$failures failure(s)" >&2; exit 1; fi
echo "install test: ok"
