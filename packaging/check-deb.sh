#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it:
# control fields, file list, lintian, the unpacked files, and the results of
# `cmake --install` with --prefix and with DESTDIR. With --install (as root)
# it also installs the package, runs the installed program and removes it.
#
#   packaging/check-deb.sh BUILD_DIR [--install]
#
# Needs: cmake (cpack), dpkg-dev (dpkg-shlibdeps), lintian, file, gzip, mandoc,
# devscripts (hardening-check).
set -euo pipefail

usage() { echo "usage: $0 BUILD_DIR [--install]" >&2; exit 2; }
[[ $# -ge 1 && $# -le 2 ]] || usage
build=$(cd "$1" && pwd)
install=false
if [[ $# -eq 2 ]]; then
  [[ $2 == --install ]] || usage
  install=true
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)

failures=0
ok() { printf 'ok:   %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

missing=()
for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian file gzip mandoc hardening-check; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "missing tools: ${missing[*]}" >&2
  echo "install: apt-get install -y cmake dpkg-dev lintian file gzip mandoc devscripts" >&2
  exit 1
fi
[[ -f $build/CPackConfig.cmake ]] || { echo "$build is not a configured build directory" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the package ------------------------------------------------------------
cmake --build "$build" --target brimlet brimlet_docs
(cd "$build" && cpack -G DEB) >"$work/cpack.out" 2>&1 || { cat "$work/cpack.out"; exit 1; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$build/brimlet_${version}_${arch}.deb
[[ -n $version && -f $deb ]] || { echo "no package brimlet_${version}_${arch}.deb in $build" >&2; exit 1; }
echo "package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is brimlet" test "$(field Package)" = brimlet
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is admin" test "$(field Section)" = admin
check "Description has a summary and a long text" \
  test "$(field Description | wc -l)" -gt 2
depends=$(field Depends)
echo "Depends: $depends"
for dep in apt bash grep coreutils libc6 libstdc++6; do
  # The package name of each item of the comma-separated list, compared whole.
  check "Depends names $dep" \
    bash -c 'tr "," "\n" <<<"$1" | sed "s/^ *//; s/ .*//" | grep -qxF "$2"' _ "$depends" "$dep"
done

# Every entry of the data archive, with its mode and owner.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3 >"$work/list"
cat >"$work/expected-list" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/brimlet
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/brimlet
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/brimlet/
-rw-r--r-- root/root ./usr/share/doc/brimlet/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/brimlet/copyright
-rw-r--r-- root/root ./usr/share/doc/brimlet/README.md.gz
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/brimlet.1.gz
EOF
sort -k3 -o "$work/expected-list" "$work/expected-list"
if diff -u "$work/expected-list" "$work/list"; then
  ok "file list, modes and owners"
else
  fail "file list, modes and owners (diff above: - expected, + in the package)"
fi

# lintian: errors fail the check, warnings are listed for the reader.
lintian_out=$work/lintian.out
lintian --display-info "$deb" >"$lintian_out" 2>&1 || true
sed -n '/^[EWI]: /p' "$lintian_out"
if grep -q '^E: ' "$lintian_out"; then
  fail "lintian reports errors"
else
  ok "lintian reports no errors ($(grep -c '^W: ' "$lintian_out" || true) warnings)"
fi

# Hardening tags (hardening-no-pie, -no-relro, -no-bindnow, -no-fortify-functions...)
# at any level fail the check.
if grep -E '^[EWIPX]: [^ ]+: hardening-' "$lintian_out"; then
  fail "lintian reports hardening tags (above)"
else
  ok "lintian reports no hardening tags"
fi

# ---- the unpacked files -----------------------------------------------------
# check_tree ROOT PREFIX LABEL: the installed files below ROOT/PREFIX.
check_tree() {
  local root=$1 prefix=$2 label=$3
  local top=$root$prefix
  (cd "$root" && find . -type f -o -type l) | sed 's|^\.||' | sort >"$work/files"
  printf '%s\n' "$prefix/bin/brimlet" \
    "$prefix/share/bash-completion/completions/brimlet" \
    "$prefix/share/doc/brimlet/changelog.gz" \
    "$prefix/share/doc/brimlet/copyright" \
    "$prefix/share/doc/brimlet/README.md.gz" \
    "$prefix/share/man/man1/brimlet.1.gz" | sort >"$work/expected-files"
  if diff -u "$work/expected-files" "$work/files"; then
    ok "$label: exactly the expected files"
  else
    fail "$label: files differ (diff above: - expected, + found)"
  fi

  local bin=$top/bin/brimlet man=$top/share/man/man1/brimlet.1.gz
  check "$label: the program is executable" test -x "$bin"
  check "$label: the program answers -help with its usage text" \
    bash -c '"$1" -help 2>&1 | grep -q "^Usage of "' _ "$bin"
  check "$label: the program answers -version with version $version" \
    bash -c '[[ $("$1" -version) == "brimlet $2" ]]' _ "$bin" "$version"
  check "$label: the man page is the source page" \
    bash -c 'gzip -dc "$1" | cmp -s - "$2"' _ "$man" "$source_dir/doc/brimlet.1"
  # gzip -9n: no file name and a zero time stamp in the header (bytes 4 to 8).
  check "$label: the man page's gzip header holds no name or time" \
    test "$(od -An -tx1 -j3 -N5 "$man" | tr -d ' \n')" = 0000000000
  check "$label: mandoc -Tlint finds nothing in the installed page" \
    bash -c '[[ -z $(mandoc -Tlint -W warning "$1" 2>&1) ]]' _ "$man"
  check "$label: the completion is the source file" \
    cmp -s "$top/share/bash-completion/completions/brimlet" "$source_dir/completion/brimlet"
  check "$label: the copyright is the source file" \
    cmp -s "$top/share/doc/brimlet/copyright" "$source_dir/packaging/copyright"
  check "$label: the README is the source file" \
    bash -c 'gzip -dc "$1" | cmp -s - "$2"' _ "$top/share/doc/brimlet/README.md.gz" "$source_dir/README.md"
  check "$label: the changelog begins with version $version" \
    bash -c 'gzip -dc "$1" | head -1 | grep -q "^brimlet ($2) "' _ \
    "$top/share/doc/brimlet/changelog.gz" "$version"
}

dpkg-deb -x "$deb" "$work/deb-root"
check_tree "$work/deb-root" /usr "package"
check "package: the program is stripped" \
  bash -c 'file -b "$1" | grep -q ", stripped$"' _ "$work/deb-root/usr/bin/brimlet"
# A static program gets no library dependencies and misses the system's
# library updates; the Release build links statically, so package another.
check "package: the program is linked dynamically (package a non-Release build)" \
  bash -c 'file -b "$1" | grep -q "dynamically linked"' _ "$work/deb-root/usr/bin/brimlet"
# PIE, stack protector, fortified calls, RELRO and immediate binding. Debian 12's
# own start files (Scrt1.o, crti.o) carry no CET marks, so no program linked
# there can pass the control-flow check, which is therefore left out.
hardening_out=$work/hardening.out
if hardening-check --nocfprotection "$work/deb-root/usr/bin/brimlet" >"$hardening_out" 2>&1; then
  ok "package: hardening-check passes (PIE, stack protector, fortify, RELRO, BIND_NOW)"
else
  cat "$hardening_out"
  fail "package: hardening-check fails (above)"
fi

# ---- cmake --install --------------------------------------------------------
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "" "cmake --install --prefix"
DESTDIR=$work/destdir cmake --install "$build" --prefix /opt/brimlet >/dev/null
check_tree "$work/destdir" /opt/brimlet "DESTDIR=... cmake --install --prefix /opt/brimlet"

# ---- install, run, remove ---------------------------------------------------
if $install; then
  if [[ $(id -u) -ne 0 ]]; then
    fail "--install needs root"
  elif dpkg-query -W -f '${Status}' brimlet 2>/dev/null | grep -q ' installed$'; then
    fail "--install: brimlet is installed already; not replacing it"
  else
    dpkg -i "$deb"
    check "dpkg -i: /usr/bin/brimlet is in the package's file list" \
      bash -c 'dpkg -L brimlet | grep -qx /usr/bin/brimlet'
    expected="bash=$(apt-cache --no-all-versions show bash | sed -n 's/^Version: //p' | head -1)"
    # Started by its path, it keeps its log beside itself.
    log_existed=false
    [[ -e /usr/bin/brimlet.log ]] && log_existed=true
    got=$(cd "$work" && /usr/bin/brimlet normalized-list bash) || true
    check "/usr/bin/brimlet normalized-list bash prints $expected (got '$got')" \
      test "$got" = "$expected"
    check "/usr/bin/brimlet wrote an empty /usr/bin/brimlet.log" \
      bash -c '[[ -f /usr/bin/brimlet.log && ! -s /usr/bin/brimlet.log ]]'
    $log_existed || rm -f /usr/bin/brimlet.log
    # Started by its bare name through PATH, it keeps its log in the working directory.
    mkdir "$work/cwd"
    got=$(cd "$work/cwd" && PATH=/usr/bin:/bin brimlet normalized-list bash) || true
    check "brimlet (found through PATH) prints $expected" test "$got" = "$expected"
    check "brimlet (found through PATH) wrote brimlet.log in the working directory" \
      test -f "$work/cwd/brimlet.log"
    if [[ -f /usr/share/bash-completion/bash_completion ]]; then
      check "bash-completion loads the installed completion on demand" \
        bash -c 'source /usr/share/bash-completion/bash_completion
                 __load_completion brimlet && complete -p brimlet | grep -q _brimlet'
    fi
    dpkg -r brimlet
    check "dpkg -r removes /usr/bin/brimlet" test ! -e /usr/bin/brimlet
    check "dpkg -r leaves no file of the package" \
      test ! -e /usr/share/man/man1/brimlet.1.gz -a ! -e /usr/share/bash-completion/completions/brimlet
  fi
fi

if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
