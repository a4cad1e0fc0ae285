# Sourced by the bench scripts that lay this machine's own bookworm lists
# out as local archives (file: URIs, [trusted=yes] through the BRIMLET_*
# base variables), so that their figures are apt's work and not the
# network's. Needs $work, the script's scratch directory.

lists=/var/lib/apt/lists

# machine_lists_or_exit NAME: NAME (the script's) stops unless this machine
# has bookworm's amd64 lists.
machine_lists_or_exit() {
  ls "$lists"/*_dists_bookworm_main_binary-amd64_Packages* >/dev/null 2>&1 ||
    { echo "$1: no bookworm amd64 lists in $lists (run apt-get update)" >&2; exit 2; }
}

# suite ARCHIVE SUITE LIST-FILE-PREFIX [ORIGIN]: $work/archive/ARCHIVE/dists/SUITE
# with the machine's Packages list of that prefix, and its Release.
suite() {
  local d="$work/archive/$1/dists/$2" file
  mkdir -p "$d/main/binary-amd64"
  file=$(ls "$lists"/*_"$3"_main_binary-amd64_Packages* | head -1)
  /usr/lib/apt/apt-helper cat-file "$file" >"$d/main/binary-amd64/Packages"
  {
    [[ -z "${4:-}" ]] || printf 'Origin: %s\n' "$4"
    printf 'Suite: %s\nCodename: %s\nDate: Mon, 01 Jan 2024 00:00:00 UTC\n' "$2" "$2"
    printf 'Architectures: amd64\nComponents: main\nSHA256:\n'
    printf ' %s %s main/binary-amd64/Packages\n' "$(sha256sum <"$d/main/binary-amd64/Packages" | cut -c1-64)" \
      "$(stat -c %s "$d/main/binary-amd64/Packages")"
  } >"$d/Release"
}

# debian_mirrors STAMP: the Debian archives as the live ones and as their
# snapshot at STAMP; a private TMPDIR.
debian_mirrors() {
  mkdir -p "$work/snapshot/debian" "$work/snapshot/debian-security"
  ln -s "$work/archive/debian" "$work/snapshot/debian/$1"
  ln -s "$work/archive/debian-security" "$work/snapshot/debian-security/$1"
  export BRIMLET_DEBIAN_MIRROR="[trusted=yes] file:$work/archive/debian"
  export BRIMLET_DEBIAN_SECURITY_MIRROR="[trusted=yes] file:$work/archive/debian-security"
  export BRIMLET_DEBIAN_SNAPSHOT="[trusted=yes] file:$work/snapshot"
  export TMPDIR="$work/tmp"
  mkdir -p "$TMPDIR"
}
