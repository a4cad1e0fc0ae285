#!/usr/bin/env bash
# One apt cache per run, measured where it matters: apt configured as in
# Debian's official container images, which keep no cache file (a
# docker-clean part that sets Dir::Cache::pkgcache and srcpkgcache to "").
# Builds a hermetic apt root so configured, with a generated repository of
# about the size of Debian's main archive (so that building apt's cache takes
# as long as there), and times a base build against this tree's build in
# alternating runs (A B, B A, ...), on the names
#
#   normalized-list curl mail-transport-agent x-terminal-emulator awk c-compiler
#   install-list    (the same names)
#   normalized-list curl
#
# Before timing, both builds must print the same line, report, status and
# -debug log (dates and paths masked). Figures go to OUT/summary.md.
#
#   bench/apt_cache_bench.sh [--base REV | --base-bin PROGRAM] [--new-bin PROGRAM]
#                            [--runs N] [--cores LIST] [--packages N] [--system]
#                            [--out DIR] [--keep]
#
# --cores runs every command under `taskset -c LIST` (0,1 for two cores);
# --system times the machine's own apt configuration instead of the hermetic
# root. Needs apt, python3, and cmake and git unless both programs are given.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/hermetic_apt.sh"
root=$(cd "$here/.." && pwd)

base=13ebcc8
base_bin=""
new_bin=""
runs=10
cores=""
packages=60000
system=0
out=""
keep=0
while (($#)); do
  case "$1" in
    --base) base=$2; shift ;;
    --base-bin) base_bin=$2; shift ;;
    --new-bin) new_bin=$2; shift ;;
    --runs) runs=$2; shift ;;
    --cores) cores=$2; shift ;;
    --packages) packages=$2; shift ;;
    --system) system=1 ;;
    --out) out=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in apt-get apt-cache python3; do
  command -v "$tool" >/dev/null || { echo "apt_cache_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-cachebench.XXXXXX")
if ((keep)); then echo "apt_cache_bench: keeping $work" >&2; else trap 'rm -rf "$work"' EXIT; fi
[[ -n "$out" ]] || out="$work/out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# --- The two programs, each in a folder of its own so their logs do not meet.
build() {  # build SOURCE_DIR: the release preset's program
  (cd "$1" && cmake --preset release >/dev/null && cmake --build --preset release -j4 --target brimlet >/dev/null)
}
mkdir -p "$work/base" "$work/new"
if [[ -z "$base_bin" ]]; then
  mkdir -p "$work/base-src"
  git -C "$root" archive "$base" | tar -x -C "$work/base-src"
  build "$work/base-src"
  base_bin="$work/base-src/build/release/src/brimlet"
fi
if [[ -z "$new_bin" ]]; then
  build "$root"
  new_bin="$root/build/release/src/brimlet"
fi
cp "$base_bin" "$work/base/brimlet"
cp "$new_bin" "$work/new/brimlet"

# --- The hermetic root, configured like the official images ----------------
# Packages as Debian's: one of each of the names asked for, the providers of
# the virtual ones, and thousands of generated ones with dependencies among
# them and descriptions of several lines. The images' parts that matter to
# apt-cache and apt-get: no cache file, compressed lists, no translations.
make_root() {
  local R=$work/R
  hermetic_apt_root "$R"
  printf 'Dir::Cache::pkgcache "";\nDir::Cache::srcpkgcache "";\n' >"$R/etc/apt/apt.conf.d/docker-clean"
  printf 'Acquire::GzipIndexes "true";\n' >"$R/etc/apt/apt.conf.d/docker-gzip-indexes"
  printf 'Acquire::Languages "none";\n' >"$R/etc/apt/apt.conf.d/docker-no-languages"
  awk -v n="$packages" 'BEGIN {
    srand(11)
    split("library runtime support the for files package contains shared utility system data module tools development headers with and network protocol server client documentation", w, " ")
    stanza("libc6", "2.36-9+deb12u9", "", "")
    stanza("libcurl4", "7.88.1-10+deb12u15", "libc6 (>= 2.34), zlib1g (>= 1:1.1.4)", "")
    stanza("zlib1g", "1:1.2.13.dfsg-1", "libc6 (>= 2.14)", "")
    stanza("curl", "7.88.1-10+deb12u15", "libc6 (>= 2.34), libcurl4 (= 7.88.1-10+deb12u15), zlib1g (>= 1:1.1.4)", "")
    stanza("exim4-daemon-light", "4.96-15+deb12u12", "libc6 (>= 2.34), exim4-base", "mail-transport-agent")
    stanza("exim4-base", "4.96-15+deb12u12", "libc6 (>= 2.34)", "")
    stanza("postfix", "3.7.11-0+deb12u1", "libc6 (>= 2.34)", "mail-transport-agent")
    stanza("pterm", "0.78-2+deb12u2", "libc6 (>= 2.34)", "x-terminal-emulator")
    stanza("xterm", "379-1", "libc6 (>= 2.34)", "x-terminal-emulator")
    stanza("original-awk", "2022-09-12-1", "libc6 (>= 2.34)", "awk")
    stanza("gawk", "1:5.2.1-2", "libc6 (>= 2.34)", "awk")
    stanza("gcc-12", "12.2.0-14+deb12u1", "libc6 (>= 2.34)", "c-compiler")
    stanza("clang-14", "1:14.0.6-12", "libc6 (>= 2.34)", "c-compiler")
    for (i = 0; i < n; i++)
      stanza(sprintf("gen-pkg-%05d", i), sprintf("%d.%d-%d", i % 17, i % 101, 1 + i % 7),
             sprintf("libc6 (>= 2.36), gen-pkg-%05d (>= 1.0), gen-pkg-%05d | gen-virt-%03d", (i * 7) % n, (i * 13) % n, i % 500),
             i % 50 == 0 ? sprintf("gen-virt-%03d", (i / 50) % 500) : "")
  }
  function stanza(name, version, depends, provides,    l, s) {
    printf "Package: %s\nVersion: %s\nInstalled-Size: %d\n", name, version, 100 + length(name)
    printf "Maintainer: Bench Maintainers <bench@example.org>\nArchitecture: amd64\n"
    if (depends != "") printf "Depends: %s\n", depends
    if (provides != "") printf "Provides: %s\n", provides
    printf "Description: generated package %s for timing\n", name
    for (l = 0; l < 4 + length(name) % 9; l++) {
      s = ""
      while (length(s) < 66) s = s " " w[1 + int(rand() * 24)]
      print s
    }
    printf "Section: utils\nPriority: optional\nFilename: pool/main/%s_1.0_amd64.deb\nSize: %d\n", name, 1000 + length(name)
    printf "SHA256: %064d\n\n", length(name)
  }' >"$R/repo/Packages"
  APT_CONFIG="$R/apt.conf" apt-get update -o Debug::NoLocking=1 >"$work/update.txt" 2>&1 ||
    { cat "$work/update.txt" >&2; exit 1; }
  echo "$R/apt.conf"
}
if ((system)); then
  where="the machine's own apt configuration"
else
  APT_CONFIG=$(make_root)
  export APT_CONFIG
  where="a hermetic root like the official images ($packages generated packages)"
  # The premise: apt keeps no cache file there.
  [[ $(apt-config shell P Dir::Cache::pkgcache) == "P=''" ]] ||
    { echo "apt_cache_bench: the hermetic root keeps a cache file" >&2; exit 1; }
fi

pin=()
[[ -n "$cores" ]] && pin=(taskset -c "$cores")
names="curl mail-transport-agent x-terminal-emulator awk c-compiler"
cases=("normalized-list $names" "install-list $names" "normalized-list curl")

# --- The same answers, byte for byte ------------------------------------
same() {  # same ARGS...: both builds give the same line, report, status and -debug log
  local b
  for b in base new; do
    (cd "$work/$b" && { ./brimlet -debug "$@" >"$work/$b.out" 2>"$work/$b.err"; echo $? >"$work/$b.status"; }) || true
    sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #DATE #' "$work/$b/brimlet.log" |
      sed "s#$work/$b/#RUN/#g" >"$work/$b.log"
  done
  for f in out err status log; do
    cmp -s "$work/base.$f" "$work/new.$f" ||
      { echo "apt_cache_bench: the builds differ ($f) on: $*" >&2; diff "$work/base.$f" "$work/new.$f" >&2; exit 1; }
  done
}
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  same $c
done

# --- Alternating runs -----------------------------------------------------
{
  echo "# One apt cache per run"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); apt: $where"
  echo "- machine: $(nproc --all) CPUs online, ${cores:+taskset -c $cores, }$("${pin[@]}" nproc) usable"
  echo "- $runs alternating pairs per case (A B, then B A, ...), after one warm-up run each; medians"
  echo
  echo "| case | base wall (s) | this build wall (s) | ratio of medians | median of pair ratios | base CPU (s) | this build CPU (s) | CPU ratio |"
  echo "|---|---|---|---|---|---|---|---|"
} >"$out/summary.md"
for c in "${cases[@]}"; do
  python3 - "$runs" "$c" "$work" "${pin[@]}" >>"$out/summary.md" <<'EOF'
import resource, statistics, subprocess, sys, time
runs, case, work, pin = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
def cpu():
    # The program's and its children's (apt's) user and system time, once reaped.
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime
def once(b):
    start, used = time.monotonic(), cpu()
    # The output is read through a pipe, as a script reading the line would.
    subprocess.run(pin + ["./brimlet"] + case.split(), cwd=f"{work}/{b}", stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, check=False)
    return time.monotonic() - start, cpu() - used
once("base"); once("new")
times = {"base": [], "new": []}
cpus = {"base": [], "new": []}
for i in range(runs):
    for b in (("base", "new") if i % 2 == 0 else ("new", "base")):
        wall, used = once(b)
        times[b].append(wall)
        cpus[b].append(used)
ratios = [n / b for n, b in zip(times["new"], times["base"])]
mb, mn = statistics.median(times["base"]), statistics.median(times["new"])
cb, cn = statistics.median(cpus["base"]), statistics.median(cpus["new"])
print(f"| {case} | {mb:.3f} | {mn:.3f} | {mn / mb:.3f} | {statistics.median(ratios):.3f} | {cb:.3f} | {cn:.3f} | {cn / cb:.3f} |")
EOF
done
cat "$out/summary.md"
