# Shared settings for the project's scripts. Source it; do not run it.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ROOT
export DEPS="$ROOT/.deps"
export WINEPREFIX="$ROOT/.wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export BUILD_WIN="$ROOT/out/win"
export BUILD_HOST="$ROOT/out/host"
# Debian's python3 sees the python3-* packages; another python3 first on PATH may not.
export PYTHON=/usr/bin/python3
