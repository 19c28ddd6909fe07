#!/usr/bin/env bash
# Builds the deskhand container image: the Debian 12 base (build-base.sh, when missing),
# deskhand on this host (the default preset, program only), then the image.
#
#   deploy/container/build.sh [--base IMAGE] [--tag IMAGE] [--app]
#
# --base IMAGE  the Debian 12 image to build on (default $DESKHAND_BASE_IMAGE, built here from
#               Debian's archive when it is missing: no registry needed)
# --tag IMAGE   the name of the result (default $DESKHAND_IMAGE, localhost/deskhand:latest)
# --app         also build the example application layer (apps/Containerfile.gtk3-demo) as
#               IMAGE-gtk3-demo
#
# deskhand is built on the host rather than in a build stage: the host is the same Debian 12 as
# the image, the program links its libraries in but libc and libsystemd (both in the base), the
# host's compiler cache makes a rebuild take seconds, and the image build needs neither a
# compiler nor the -dev packages (about 1 GB) in a throw-away stage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/common.sh"
base=$DESKHAND_BASE_IMAGE tag=$DESKHAND_IMAGE app=
while [[ $# -gt 0 ]]; do
  case $1 in
    --base) base=$2; shift 2 ;;
    --tag) tag=$2; shift 2 ;;
    --app) app=1; shift ;;
    *) echo "usage: build.sh [--base IMAGE] [--tag IMAGE] [--app]" >&2; exit 2 ;;
  esac
done
deskhand_deploy_deps
if [[ $base == "$DESKHAND_BASE_IMAGE" ]] && ! podman image exists "$base"; then
  bash "$here/build-base.sh"
fi

echo "== deskhand (host build, default preset)"
(cd "$repo" && cmake --preset default >/dev/null && cmake --build build/default -j "$(nproc)" --target deskhand)

echo "== image $tag on $base"
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
cp "$repo/build/default/deskhand" "$context/"
strip --strip-debug "$context/deskhand"
cp "$repo/scripts/desktop.sh" "$here"/{entrypoint.sh,session.sh,deskhand-env.sh} "$context/"
start=$(date +%s)
podman build --quiet --build-arg "BASE=$base" -t "$tag" -f "$here/Containerfile" "$context" >/dev/null
echo "built $tag in $(($(date +%s) - start)) s: $(podman image inspect "$tag" --format '{{.Size}}' | awk '{printf "%.0f MB", $1 / 1e6}')"
if [[ -n $app ]]; then
  podman build --quiet --build-arg "BASE=$tag" -t "$tag-gtk3-demo" -f "$here/apps/Containerfile.gtk3-demo" "$here/apps" >/dev/null
  echo "built $tag-gtk3-demo: $(podman image inspect "$tag-gtk3-demo" --format '{{.Size}}' | awk '{printf "%.0f MB", $1 / 1e6}')"
fi
