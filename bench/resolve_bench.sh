#!/usr/bin/env bash
# Purely virtual names resolved side by side against one after the other:
# the build of a base commit (resolvers in turn) and this tree's build on the
# same names, timed with hyperfine in the same run, on the machine's own apt
# cache and on a hermetic one, with 4 and 16 virtual names (and one concrete
# name). The parts are timed too: the show run, each resolver pipeline alone
# (the slowest counts) and the show run of the providers, which the program
# runs after the resolvers. The resolvers are also timed all at once from
# xargs -P (as many at once as the program runs them), which is what apt
# itself gives when they share the machine. Figures go to OUT/summary.md.
#
#   bench/resolve_bench.sh [--base REV] [--runs N] [--out DIR] [--cores LIST]
#                          [--no-system] [--no-fixture] [--keep]
#
# --cores runs every command under `taskset -c LIST` (e.g. 0,1 for two cores).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/hermetic_apt.sh"
root=$(cd "$here/.." && pwd)

base=097cf22
runs=5
out=""
cores=""
system=1
fixture=1
keep=0
while (($#)); do
  case "$1" in
    --base) base=$2; shift ;;
    --runs) runs=$2; shift ;;
    --out) out=$2; shift ;;
    --cores) cores=$2; shift ;;
    --no-system) system=0 ;;
    --no-fixture) fixture=0 ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in hyperfine apt-get apt-cache python3 cmake git; do
  command -v "$tool" >/dev/null || { echo "resolve_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-resolve.XXXXXX")
if ((keep)); then echo "resolve_bench: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
[[ -n "$out" ]] || out="$work/out"
mkdir -p "$out/json"
out=$(cd "$out" && pwd)
: >"$out/names.txt"
export LC_ALL=C

# --- The two builds: the base commit's source and this tree, Release -------
build() {  # build SOURCE_DIR: the bench preset's program only
  (cd "$1" && cmake --preset bench >/dev/null && cmake --build --preset bench -j4 --target brimlet >/dev/null)
}
mkdir -p "$work/base-src"
git -C "$root" archive "$base" | tar -x -C "$work/base-src"
build "$work/base-src"
build "$root"
# Each program runs from a folder of its own, so their logs do not meet.
mkdir -p "$work/seq" "$work/par"
cp "$work/base-src/build/bench/src/brimlet" "$work/seq/brimlet"
cp "$root/build/bench/src/brimlet" "$work/par/brimlet"
seq_bin="$work/seq/brimlet"
par_bin="$work/par/brimlet"

pin=""
[[ -n "$cores" ]] && pin="taskset -c $cores "

# --- The hermetic cache: e2e.sh's flat repository, with virtual names ------
# 3000 generated packages as in e2e.sh; 16 virtual names, each provided by
# three of them. No cache file: apt builds its cache in memory at each run.
make_fixture() {
  local R=$work/R
  hermetic_apt_root "$R" 'Dir::Cache::pkgcache "";' 'Dir::Cache::srcpkgcache "";'
  awk -v n=3000 'BEGIN {
    srand(7)
    split("library runtime support the for files package contains shared utility system data module tools development headers with and network protocol server client documentation", w, " ")
    for (i = 0; i < n; i++) {
      printf "Package: bench-pkg-%05d\nVersion: %d:%d.%d-%d\nInstalled-Size: %d\n", i, i % 3, i % 17, i % 101, 1 + i % 7, 100 + i
      printf "Maintainer: Bench Maintainers <bench@example.org>\nArchitecture: amd64\n"
      printf "Depends: libc6 (>= 2.36), bench-pkg-%05d (>= 1.0)\n", (i * 7) % n
      if (i < 48) printf "Provides: bench-virt-%02d\n", i % 16
      printf "Description: generated package %d for timing\n", i
      for (l = 0; l < 8 + i % 30; l++) {
        s = ""
        while (length(s) < 66) s = s " " w[1 + int(rand() * 24)]
        print s
      }
      printf "Section: utils\nPriority: optional\nFilename: pool/main/bench-pkg-%05d_1.0_amd64.deb\nSize: %d\n", i, 1000 + i
      printf "SHA256: %064d\n\n", i
    }
  }' >"$R/repo/Packages"
  APT_CONFIG="$R/apt.conf" apt-get update -o Debug::NoLocking=1 >"$work/update.txt" 2>&1 ||
    { cat "$work/update.txt" >&2; exit 1; }
  echo "$R/apt.conf"
}

# The machine's own purely virtual names that have a provider, up to 16.
system_virtuals() {
  local candidates="mail-transport-agent x-terminal-emulator awk c-compiler x-window-manager www-browser
    editor x-display-manager ftp-server httpd imap-server news-reader pop3-server ssh-client ssh-server
    x-session-manager mp3-decoder lzh-archiver dict-client ispell-dictionary java-runtime fortran-compiler
    c++-compiler libc-dev debconf-2.0 inetd telnet-client tclsh wish ident-server info-browser"
  local found=() n
  for n in $candidates; do
    ((${#found[@]} < 16)) || break
    apt-cache --quiet=0 --no-all-versions show "$n" 2>&1 | grep -q "purely virtual" || continue
    [[ $(apt-cache showpkg "$n" | grep -A 1 "Reverse Provides" | tail -1) != "Reverse Provides:" ]] || continue
    found+=("$n")
  done
  echo "${found[*]}"
}

mean() { python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$@"; }
stddev() { python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["stddev"] or 0))' "$@"; }

{
  echo "# Virtual names resolved side by side"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); base build: $base; this build: $(git -C "$root" rev-parse --short HEAD)"
  echo "- machine: $(nproc --all) CPUs online, $(${pin}nproc) usable${cores:+ (taskset -c $cores)}, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "- hyperfine $(hyperfine --version | cut -d' ' -f2), $runs runs after 1 warm-up; means in seconds"
  echo
  echo "| cache | virtual names | before (s) | after (s) | after/before | show (s) | slowest resolver (s) | providers' show (s) | all resolvers at once (s) | after / (show + slowest) | after / (both shows + slowest) | after / (both shows + all at once) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$out/summary.md"

# row CACHE CONCRETE VIRTUALS...: both builds on the names, then the parts.
row() {
  local cache=$1 concrete=$2
  shift 2
  local names="$concrete $*" k=$#
  local label="$cache-$k"
  # The same line from both builds, and the new build's log replays to it.
  local a b
  a=$(cd "$work/seq" && ./brimlet normalized-list $names)
  b=$(cd "$work/par" && ./brimlet -debug normalized-list $names)
  [[ "$a" == "$b" ]] || { echo "resolve_bench: the builds disagree on $names" >&2; exit 1; }
  cp "$work/par/brimlet.log" "$work/replay.log"
  [[ $(cd "$work/par" && ./brimlet -replayfile "$work/replay.log" normalized-list $names) == "$a" ]] ||
    { echo "resolve_bench: the replay disagrees on $names" >&2; exit 1; }

  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/json/$label.json" \
    "${pin}$seq_bin normalized-list $names" "${pin}$par_bin normalized-list $names" >/dev/null
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/json/$label-show.json" \
    "${pin}apt-cache --quiet=0 --no-all-versions show $names" >/dev/null
  local providers
  providers=$(tr ' ' '\n' <<<"$a" | sed 's/=.*//' | grep -vx "$concrete" | paste -sd' ')
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/json/$label-pins.json" \
    "${pin}apt-cache --quiet=0 --no-all-versions show $providers" >/dev/null
  local slowest=0 v t
  for v in "$@"; do
    hyperfine --warmup 1 --runs "$runs" --export-json "$out/json/$label-r-$v.json" \
      "${pin}bash -c 'apt-cache showpkg $v | grep -A 1 \"Reverse Provides\" | tail -1'" >/dev/null
    t=$(mean "$out/json/$label-r-$v.json" 0)
    slowest=$(python3 -c "print(max($slowest, $t))")
  done
  # All at once, as many as the program runs together.
  local width
  width=$(${pin}nproc)
  ((width < k)) || width=$k
  printf '%s\n' "$@" >"$work/virtuals.txt"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/json/$label-all.json" \
    "${pin}xargs -P $width -I{} -a $work/virtuals.txt bash -c 'apt-cache showpkg {} | grep -A 1 \"Reverse Provides\" | tail -1'" >/dev/null
  local before after show pins
  before=$(mean "$out/json/$label.json" 0)
  after=$(mean "$out/json/$label.json" 1)
  show=$(mean "$out/json/$label-show.json" 0)
  pins=$(mean "$out/json/$label-pins.json" 0)
  python3 - "$cache" "$k" "$before" "$(stddev "$out/json/$label.json" 0)" "$after" \
    "$(stddev "$out/json/$label.json" 1)" "$show" "$slowest" "$pins" "$(mean "$out/json/$label-all.json" 0)" \
    >>"$out/summary.md" <<'EOF'
import sys
cache, k = sys.argv[1], sys.argv[2]
before, bsd, after, asd, show, slowest, pins, together = map(float, sys.argv[3:])
print(f"| {cache} | {k} | {before:.2f} ± {bsd:.2f} | {after:.2f} ± {asd:.2f} | {after / before:.2f} | "
      f"{show:.2f} | {slowest:.2f} | {pins:.2f} | {together:.2f} | {after / (show + slowest):.2f} | "
      f"{after / (show + slowest + pins):.2f} | {after / (show + together + pins):.2f} |")
EOF
}

if ((system)); then
  read -r -a virt <<<"$(system_virtuals)"
  ((${#virt[@]} >= 16)) || { echo "resolve_bench: only ${#virt[@]} virtual names here" >&2; exit 1; }
  echo "- machine's cache: curl and ${virt[*]}" >>"$out/names.txt"
  row machine curl "${virt[@]:0:4}"
  row machine curl "${virt[@]:0:16}"
fi
if ((fixture)); then
  APT_CONFIG=$(make_fixture)
  export APT_CONFIG
  virt=()
  for i in $(seq 0 15); do virt+=("$(printf 'bench-virt-%02d' "$i")"); done
  echo "- hermetic cache: bench-pkg-00100 and bench-virt-00 ... bench-virt-15" >>"$out/names.txt"
  row hermetic bench-pkg-00100 "${virt[@]:0:4}"
  row hermetic bench-pkg-00100 "${virt[@]:0:16}"
  unset APT_CONFIG
fi
{ echo; cat "$out/names.txt"; } >>"$out/summary.md"
cat "$out/summary.md"
