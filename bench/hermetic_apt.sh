# Sourced by the bench scripts: a root for a hermetic apt, every path inside it.
#
#   hermetic_apt_root R [LINE...]
#
# makes R's folders, an empty dpkg status and a sources.list for the flat
# repository R/repo (no Release file), and writes R/apt.conf with every Dir
# inside R, then each LINE as one more line of it.
hermetic_apt_root() {
  local R=$1
  shift
  mkdir -p "$R/repo" "$R/etc/apt/sources.list.d" "$R/etc/apt/preferences.d" "$R/etc/apt/apt.conf.d" \
    "$R/var/lib/apt/lists/partial" "$R/var/cache/apt/archives/partial" "$R/var/log/apt" "$R/var/lib/dpkg"
  : >"$R/var/lib/dpkg/status"
  echo "deb [trusted=yes] file:$R/repo ./" >"$R/etc/apt/sources.list"
  {
    cat <<EOF
Dir "$R/";
Dir::State::status "$R/var/lib/dpkg/status";
Dir::Etc::Main "$R/etc/apt/apt.conf";
Dir::Etc::Parts "$R/etc/apt/apt.conf.d";
Dir::Etc::SourceList "$R/etc/apt/sources.list";
Dir::Etc::SourceParts "$R/etc/apt/sources.list.d";
Dir::Etc::Preferences "$R/etc/apt/preferences";
Dir::Etc::PreferencesParts "$R/etc/apt/preferences.d";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
APT::Sandbox::User "root";
EOF
    if (($#)); then printf '%s\n' "$@"; fi
  } >"$R/apt.conf"
}
