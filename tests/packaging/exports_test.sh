#!/usr/bin/env bash
# The export check (cmake/FetraExports.cmake) on changed copies of CHANGELOG.md and the version
# script: what it lets through and what it refuses, and the Debian symbols file it writes.
#   exports_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd -P)
tmp=$(mktemp -d /tmp/fetra-exports-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A newer version at the top of a copy of the changelog: NEWER VERSION SONAME ADDED REMOVED.
newer() {
  awk -v v="$1" -v so="$2" -v add="$3" -v rm="$4" '
    /^## \[/ && !done { print "## [" v "] - unreleased\n\nSoname: " so "\n";
                        if (add != "") print "Exports added: " add "\n";
                        if (rm != "") print "Exports removed: " rm "\n";
                        done = 1 }
    { print }' "$source_dir/CHANGELOG.md" >"$tmp/CHANGELOG.md"
}
map_plus() { sed "s/g_terminal_password;/g_terminal_password; $1;/" "$source_dir/src/fetra.map" >"$tmp/fetra.map"; }
map_minus() { sed "s/ $1;//" "$source_dir/src/fetra.map" >"$tmp/fetra.map"; }
check() {  # check EXPECT(ok|refused) SOVERSION WHAT: the check on $tmp's copies
  if cmake -DCHANGELOG="$tmp/CHANGELOG.md" -DMAP="$tmp/fetra.map" -DSOVERSION="$2" \
       -DSYMBOLS_OUT="$tmp/symbols" -P "$source_dir/cmake/FetraExports.cmake" >"$tmp/out" 2>&1; then
    [ "$1" = ok ] || { cat "$tmp/out" >&2; fail "let through: $3"; }
  else
    [ "$1" = refused ] || { cat "$tmp/out" >&2; fail "refused: $3"; }
  fi
}

cp "$source_dir/CHANGELOG.md" "$source_dir/src/fetra.map" "$tmp/"
check ok 0 "the tree as it is"
grep -qx 'libfetra.so.0 libfetra0 #MINVER#' "$tmp/symbols" && grep -qx ' scp_abort@Base 0.1.0' "$tmp/symbols" ||
  fail "the symbols file: $(cat "$tmp/symbols")"
map_plus fetra_new
check refused 0 "a name in the version script that the changelog does not add"
newer 0.2.0 libfetra.so.0 '`fetra_new`' ''
check ok 0 "a name added by both"
grep -qx ' fetra_new@Base 0.2.0' "$tmp/symbols" || fail "the new name's version in the symbols file"
cp "$source_dir/src/fetra.map" "$tmp/"
check refused 0 "a name the changelog adds and the version script lacks"
map_minus scp_abort
newer 0.2.0 libfetra.so.0 '' '`scp_abort`'
check refused 0 "a removal that keeps the soname"
newer 1.0.0 libfetra.so.1 '' '`scp_abort`'
check ok 1 "a removal with the next soname"
check refused 0 "a library whose soname is not the changelog's newest"
cp "$source_dir/CHANGELOG.md" "$tmp/"
check refused 0 "a removal from the version script alone"
newer 0.2.0 libfetra.so.0 '`fetra_tftp_get`' ''
cp "$source_dir/src/fetra.map" "$tmp/"
check refused 0 "a name added twice"

if ((failures)); then echo "$failures failure(s)" >&2; exit 1; fi
echo "exports test: ok"
