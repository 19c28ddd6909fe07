#!/usr/bin/env bash
# Installs the project's GNOME Shell extension for the user running this, in the user's own
# session (deskhand --desktop gnome needs it), and enables it in the user's settings:
#
#   bash scripts/install-gnome-extension.sh
#
# GNOME Shell on Wayland loads extensions only when it starts: log out and in once afterwards.
# The extension serves only the user's own session bus; docs/platform.md ("GNOME on Wayland")
# says what it exposes. To remove it: gnome-extensions uninstall deskhand@deskhand.dev
set -euo pipefail
uuid=deskhand@deskhand.dev
here=$(cd "$(dirname "$0")/.." && pwd)
target=${XDG_DATA_HOME:-$HOME/.local/share}/gnome-shell/extensions/$uuid
mkdir -p "$target"
cp "$here/deploy/gnome-shell-extension/$uuid/"{metadata.json,extension.js} "$target/"
enabled=$(gsettings get org.gnome.shell enabled-extensions)
if [[ $enabled != *"'$uuid'"* ]]; then
  enabled=${enabled#@as }
  if [[ $enabled == "[]" ]]; then enabled="['$uuid']"; else enabled="${enabled%]}, '$uuid']"; fi
  gsettings set org.gnome.shell enabled-extensions "$enabled"
fi
gsettings set org.gnome.shell disable-user-extensions false
echo "Installed in $target and enabled; log out and in once for GNOME Shell to load it."
