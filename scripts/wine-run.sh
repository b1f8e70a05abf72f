#!/usr/bin/env bash
# Runs a program of the Windows build under wine64: the emulator of the mingw preset (CTest and
# GoogleTest's discovery call it with the program and its arguments).
#   WINEPREFIX: the Wine prefix, by default build-mingw/wineprefix beside this script's project
#   (made on first use, which takes several seconds; .ci/run makes it once beforehand).
#   The program's own directory holds the library DLL and the compiler's runtime DLLs (the
#   build copies them there); WINEPATH adds them from the compiler for programs elsewhere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build-mingw/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration or Mono/Gecko installers in a prefix made for tests.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
pthreads=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
runtime=$(cd "$runtime" && pwd)
pthreads=$(cd "$pthreads" && pwd)
export WINEPATH="${WINEPATH:+$WINEPATH;}Z:${runtime//\//\\};Z:${pthreads//\//\\}"
mkdir -p "$WINEPREFIX"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
exec "$wine" "$@"
