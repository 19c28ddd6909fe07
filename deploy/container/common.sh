# Shared by the container scripts: podman's settings, the image names.
# shellcheck shell=bash

# podman reads only this file when CONTAINERS_CONF names it (runc, ulimits: see the file).
export CONTAINERS_CONF=${CONTAINERS_CONF:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/containers.conf}

# The Debian 12 base built here (no registry needed) and the deskhand image built on it.
DESKHAND_BASE_IMAGE=${DESKHAND_BASE_IMAGE:-localhost/debian:12-slim}
DESKHAND_IMAGE=${DESKHAND_IMAGE:-localhost/deskhand:latest}

# Installs podman and the tools the scripts use when one is missing (Debian packages, listed
# with their reasons in scripts/packages/deploy.txt).
deskhand_deploy_deps() {
  local list here missing=()
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  list=$here/scripts/packages/deploy.txt
  mapfile -t wanted < <(sed 's/#.*//' "$list" | awk 'NF')
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  local sudo=
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
