#!/usr/bin/env bash
# The README's first server and client, as a reader copies them: each compiles against the
# header and the built library with warnings as errors, needs neither free() nor a cast, and the
# two talk: the client prints the echo of its "hello".
# Usage: readme_test.sh README.md INCLUDE_DIR LIBRARY_FILE [COMPILER_FLAG...]
# (the flags of a sanitizer build, whose library needs its programs built the same way; such a
# build also names its compiler in NORV_README_CXX, else c++ compiles them)
set -euo pipefail
readme=$1 include=$2 library=$3
shift 3
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The first ```cpp block after the line that introduces NAME.
extract() {
  awk -v name="$1" '
    index($0, "`" name "` ") == 1 { found = 1; next }
    found && /^```cpp/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }
  ' "$readme"
}
for name in server client; do
  extract "$name.cpp" >"$work/$name.cpp"
  [ -s "$work/$name.cpp" ] || { echo "README: no code block for $name.cpp" >&2; exit 1; }
  if grep -nE '\bfree\(|_cast<|\(char ?\*\)' "$work/$name.cpp"; then
    echo "README: $name.cpp still frees by hand or casts" >&2; exit 1
  fi
  "${NORV_README_CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -pthread "$@" -I"$include" "$work/$name.cpp" \
    -o "$work/$name" "$library" -Wl,-rpath,"$(dirname "$library")"
done

# The output file exists before the server starts: the background shell that opens it for the
# server may run after the first look below (on a loaded machine it did, and sed, not finding
# the file, ended the script). Up to 20 s for the port, and as long for the end below.
: >"$work/server.out"
"$work/server" >"$work/server.out" &
server_pid=$!
port=
for _ in $(seq 1 400); do
  port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "server printed no port" >&2; cat "$work/server.out" >&2; exit 1; }
out=$(timeout 20 "$work/client" "$port")
[ "$out" = 'echo "hello"' ] || { echo "client printed: $out" >&2; exit 1; }
for _ in $(seq 1 400); do
  grep -q 'gone$' "$work/server.out" && break
  sleep 0.05
done
grep -q '^got "hello"$' "$work/server.out"
grep -q '^client fd=[0-9]* gone$' "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }
echo "README server and client: ok"
