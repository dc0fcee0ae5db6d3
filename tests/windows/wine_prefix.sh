#!/bin/sh
# The Wine prefix of the Windows tests (WINEPREFIX, in the build tree).
#   up:   make or update it, and keep its server running until "down", so that
#         Wine's services start once, here, with no terminal and no pipe of
#         ctest's: a service that inherits a test's pipes keeps ctest waiting.
#   down: end the server and every Wine process of the prefix.
set -eu
: "${WINEPREFIX:?WINEPREFIX names the tests prefix}"
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

case "${1:-}" in
  up)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    # No .NET or HTML engine is needed: skip asking for their installers.
    WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot -i </dev/null >/dev/null 2>&1
    ;;
  down)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 up|down" >&2
    exit 2
    ;;
esac
