#!/usr/bin/env bash
# The cross build for arm64 (cmake/aarch64-linux-gnu.cmake), proven: the whole tree with the
# stand-ins and the tests built for aarch64 with warnings as errors; the library built again
# against the arm64 stand-ins' platform SDK as for a switch; then the unit tests run under
# qemu-aarch64-static, called directly (nothing is registered with the kernel's binfmt).
# The programs that the tests start are the host build's (HOST_BUILD: the fake client and the
# stand-ins' tools); the libraries they load in process are the arm64 build's.
#   arm64_test.sh SOURCE_DIR HOST_BUILD OUT_DIR      (OUT_DIR: build trees, made anew)
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
host_build=$(cd "$2" && pwd -P)
out=$(realpath -m "$3")
toolchain=$source_dir/cmake/aarch64-linux-gnu.cmake
jobs=${FETRA_CROSS_JOBS:-8}
failures=0
fail() { echo "arm64: FAIL: $*" >&2; failures=$((failures + 1)); }
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
mkdir -p "$out"

# googletest from the sources that libgtest-dev ships, built with the cross compiler.
gtest=$out/gtest
if [ ! -f "$gtest/prefix/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/prefix" >"$out/gtest.log"
  ninja -C "$gtest/build" -j "$jobs" install >>"$out/gtest.log"
fi

build=$out/build
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFETRA_PLATFORM_STANDINS=ON -DFETRA_WERROR=ON -DCMAKE_PREFIX_PATH="$gtest/prefix" >"$out/configure.log"
ninja -C "$build" -j "$jobs" >"$out/build.log" || { tail -n 30 "$out/build.log" >&2; exit 1; }
for f in src/libfetra.so platform/libquen_tftp.so platform/libvrfctx.so platform/bin/quen-tftp platform/bin/ftp \
         cli/fetra tests/unit_core_test; do
  [ "$(machine "$build/$f")" = AArch64 ] || fail "$f is not built for AArch64: $(machine "$build/$f")"
done

# The platform build: the library alone against the arm64 stand-ins' SDK.
sdk=$out/sdk
rm -rf "$sdk"
cmake --install "$build" --component platform-sdk --prefix "$sdk" >"$out/sdk.log"
platform=$out/platform-build
cmake -S "$source_dir" -B "$platform" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DFETRA_PLATFORM_STANDINS=OFF \
  -DFETRA_WERROR=ON -DCMAKE_PREFIX_PATH="$sdk" >"$out/platform.log"
if ninja -C "$platform" -j "$jobs" >>"$out/platform.log"; then
  [ "$(machine "$platform/src/libfetra.so")" = AArch64 ] || fail "the platform build's libfetra.so is not AArch64"
  [ ! -e "$platform/platform" ] || fail "the platform build built stand-ins"
  needed=$(readelf -d "$platform/src/libfetra.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  [ "$needed" = "libc.so.6 libqarvutil.so libquen_tftp.so liburiparse.so " ] ||
    fail "the platform build's libfetra.so needs: $needed"
else
  tail -n 30 "$out/platform.log" >&2
  fail "the platform build against the arm64 SDK"
fi

# The unit tests under the emulator. Skipped here, each with its reason (gtest patterns):
skips=(
  "Cli.CaFileReachesCurlAsItsBundle:Cli.CtrlC*:Cli.EndingSignalsEndTheCopyAndEveryProcessOfIt:Cli.ExitCodesOfTheCommand:Cli.TheResultsWordsFitThePath:Cli.AnUnusableSourceInterfaceIsExplained:Interface.APlainCHostLoadsTheLibrary|they start the arm64 fetra or C host, a foreign binary to the kernel without binfmt registration"
  "Batch.FailuresOfTheClient:Launcher.ClientRunsOnTheSlaveAsItsControllingTerminal|qemu-user runs posix_spawn's vfork child without holding the parent, so a failed exec is not reported and the child's new session races the parent's look at it"
  "Dialogue.*:Isolation.ClientsHoldNoneOfTheCallersDescriptors:TransferLanding.EveryDownloadPutsItsFileInPlaceOnlyOnSuccess:Scp.*:Sftp.*:Overlap.*|qemu-user 7.2 answers close_range with a wrong result or EINTR, and glibc's fallback in the child then closes the emulator's own descriptors: the client can hang before it starts"
  "TftpClient.TracesOneLinePerPacket|qemu-user does not pass getsockopt(IP_MTU), so the client asks for 512-byte blocks, not the path's"
)
filter=
for s in "${skips[@]}"; do
  filter=${filter:+$filter:}${s%%|*}
  echo "arm64: skipped ${s%%|*}: ${s#*|}"
done
export FAKE_CLIENT=$host_build/tests/fake_client FETRA_PLATFORM_BIN=$host_build/platform/bin \
  FETRA_PLATFORM_DIR=$build/platform FETRA_BUILD_DIR=$build FETRA_SOURCE_DIR=$source_dir
logs=$out/unit
rm -rf "$logs" && mkdir -p "$logs"
# A test binary that hangs (the emulator's close_range fault can strike any client's start, if
# rarely) is run once more; a failure is never run again.
run_one() {  # run_one BINARY: its log in $logs
  local log=$logs/$(basename "$1").log rc=0
  timeout 120 qemu-aarch64-static "$1" --gtest_filter="-$filter" >"$log" 2>&1 || rc=$?
  if ((rc == 124)); then
    echo "arm64: $(basename "$1") timed out under the emulator; run once more"
    rc=0
    timeout 120 qemu-aarch64-static "$1" --gtest_filter="-$filter" >"$log" 2>&1 || rc=$?
  fi
  ((rc == 0)) || echo "exit $rc" >>"$log"
}
export -f run_one
export filter logs
printf '%s\n' "$build"/tests/unit_*_test | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
passed=0 failed=0 skipped=0 listed=0
for log in "$logs"/*.log; do
  p=$(grep -c '^\[       OK \]' "$log" || true)
  f=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true)
  s=$(grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' "$log" || true)
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  if ((f)) || grep -q '^exit ' "$log"; then fail "$(basename "$log" .log):"; cat "$log" >&2; fi
done
for t in "$build"/tests/unit_*_test; do
  n=$(qemu-aarch64-static "$t" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
  listed=$((listed + n))
done
echo "arm64 unit tests under qemu-aarch64-static: $((passed + failed)) run, $passed passed, $failed failed," \
  "$skipped skipped by the tests, $listed skipped for the emulator"
((failures == 0)) || { echo "arm64: $failures failure(s)" >&2; exit 1; }
