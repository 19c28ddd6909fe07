#!/usr/bin/env bash
# Builds the Debian 12 base image locally, from Debian's package archive, where no image
# registry can be reached: mmdebstrap's "minbase" variant (essential packages and apt; about
# what the registry's debian:12-slim holds) imported into podman.
#
#   deploy/container/build-base.sh [--force]
#
# The image is tagged $DESKHAND_BASE_IMAGE (default localhost/debian:12-slim); an existing one
# is kept unless --force. The mirror is $DEBIAN_MIRROR (default http://deb.debian.org/debian).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
force=
[[ ${1:-} == --force ]] && force=1
deskhand_deploy_deps

if [[ -z $force ]] && podman image exists "$DESKHAND_BASE_IMAGE"; then
  echo "base image $DESKHAND_BASE_IMAGE exists (--force rebuilds it)"
  exit 0
fi
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-${mirror%/debian}/debian-security}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The slim image's trimming, kept in the image's dpkg configuration so that every later
# install in the image (its own layers, a user's application layer) is trimmed the same way:
# no manual pages, documentation or translations (copyrights stay).
# The merged /usr made by mmdebstrap's own hook rather than by the usrmerge package, which
# would bring perl (about 50 MB) into every layer above.
mmdebstrap --variant=minbase --mode=root --format=tar \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/doc/*' \
  --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --aptopt='APT::Install-Recommends "false"' \
  --aptopt='Binary::apt::APT::Keep-Downloaded-Packages "false"' \
  --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin "$1"/var/cache/apt/archives/*.deb' \
  bookworm "$work/rootfs.tar" \
  "deb $mirror bookworm main" \
  "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main"
podman import --change 'CMD ["/bin/bash"]' "$work/rootfs.tar" "$DESKHAND_BASE_IMAGE" >/dev/null
podman image ls "$DESKHAND_BASE_IMAGE"
