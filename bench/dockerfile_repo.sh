#!/usr/bin/env bash
# Writes a repository of N Dockerfiles (default 20), DIR/appNN/Dockerfile, in
# the shapes users' files have: one-line installs behind `apt-get update &&`,
# one operand per continued line, `--no-install-recommends`, several installs
# in one file, a purely virtual name now and then, and files of 2 to 54
# names. The names are packages of Debian 12 (bookworm), so the files pin on
# a bookworm machine with current lists. The same N gives the same files.
#
#   bench/dockerfile_repo.sh DIR [N]
set -euo pipefail

dir=${1:?usage: dockerfile_repo.sh DIR [N]}
count=${2:-20}

names=(curl wget git ca-certificates gnupg jq unzip zip xz-utils make gcc g++
  python3 python3-pip python3-venv libssl-dev libffi-dev pkg-config
  build-essential openssh-client rsync procps less vim-tiny tzdata locales
  netbase iproute2 dnsutils postgresql-client libpq-dev libxml2-dev
  libxslt1-dev zlib1g-dev libjpeg-dev libpng-dev tini dumb-init sudo gosu
  file patch bzip2 gettext-base cmake ninja-build autoconf automake libtool
  bison flex gperf libsqlite3-dev sqlite3 libbz2-dev libreadline-dev
  liblzma-dev libncurses-dev nginx-light)
virtuals=(awk mail-transport-agent c-compiler)

# The i-th file's size: 2 to 54 names, spread over the files.
size_of() { echo $((2 + ($1 * 37) % 53)); }

for ((f = 1; f <= count; f++)); do
  sub=$(printf '%s/app%02d' "$dir" "$f")
  mkdir -p "$sub"
  n=$(size_of "$f")
  picked=()
  for ((k = 0; k < n; k++)); do picked+=("${names[(f * 7 + k * 5) % ${#names[@]}]}"); done
  # Each name once per file, in first-seen order.
  mapfile -t picked < <(printf '%s\n' "${picked[@]}" | awk '!seen[$0]++')
  ((f % 4 == 0)) && picked+=("${virtuals[f % ${#virtuals[@]}]}")
  half=$(((${#picked[@]} + 1) / 2))
  {
    echo "FROM debian:12-slim"
    echo "ENV DEBIAN_FRONTEND=noninteractive"
    if ((f % 2)); then
      echo "RUN apt-get update && apt-get install -y --no-install-recommends ${picked[*]:0:half} && rm -rf /var/lib/apt/lists/*"
    else
      printf 'RUN apt-get update \\\n && apt-get install -y \\\n'
      for p in "${picked[@]:0:half}"; do printf '      %s \\\n' "$p"; done
      printf ' && rm -rf /var/lib/apt/lists/*\n'
    fi
    echo "WORKDIR /app"
    echo "COPY . ."
    if ((${#picked[@]} > half)); then
      echo "RUN apt-get update && apt-get install -y --no-install-recommends ${picked[*]:half}"
    fi
    echo 'CMD ["/bin/sh"]'
  } >"$sub/Dockerfile"
done
