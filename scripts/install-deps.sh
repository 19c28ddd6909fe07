#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with: the union of
# scripts/packages/*.txt but deploy.txt (the container scripts install that one themselves), and
# the npm packages of the MCP client test (tests/mcp, pinned by its
# package-lock.json). Installs only what is missing; needs root (or sudo) for the Debian part.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(find "$here/packages" -name '*.txt' ! -name deploy.txt -exec cat {} + | sed 's/#.*//' | awk 'NF' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# Debian's nodejs leaves npm to a package of its own; other builds of nodejs bring it along.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The MCP client test's packages, exactly as locked; skipped when the installed tree is newer
# than the lock file.
mcp_tests="$here/../tests/mcp"
if [ ! -f "$mcp_tests/node_modules/.package-lock.json" ] ||
   [ "$mcp_tests/package-lock.json" -nt "$mcp_tests/node_modules/.package-lock.json" ]; then
  (cd "$mcp_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
