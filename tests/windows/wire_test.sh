#!/usr/bin/env bash
# The frames on the wire are the same on both systems: the tool of the Windows build (under
# wine64) sends packets to the tool of the Linux build and back, and the payloads that arrive are
# compared byte for byte (sha256) with what was sent. 127.0.0.1 only; every wait is bounded.
#   usage: wire_test.sh LINUX_TOOL WINDOWS_TOOL.exe
# WINEPREFIX etc. as scripts/wine-run.sh takes them. Prints "N passed, N failed".
set -uo pipefail
linux_tool=$1
windows_tool=$2
here=$(cd "$(dirname "$0")" && pwd)
wine_run=$here/../../scripts/wine-run.sh
work=$(mktemp -d)
listener=""
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
chunk=4096
packets=16
head -c $((chunk * packets)) /dev/urandom >"$work/input"
sent_sum=$(sha256sum <"$work/input" | cut -d' ' -f1)

# One direction: listen with the first command, send the input with the second, compare.
#   round NAME LISTEN_CMD... -- SEND_CMD...
round() {
  local name=$1; shift
  local listen=() send=()
  while [ "$1" != -- ]; do listen+=("$1"); shift; done
  shift
  send=("$@")
  rm -f "$work/out" "$work/lines"
  "${listen[@]}" listen --raw --count "$packets" --quiet 0 >"$work/out" 2>"$work/lines" &
  listener=$!
  local port="" i
  for i in $(seq 1 300); do  # 30 s at most for the listener (a first Wine start takes seconds)
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/lines" 2>/dev/null | tr -d '\r')
    [ -n "$port" ] && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "wire $name: FAILED, no listener:"; cat "$work/lines"; failed=$((failed + 1)); return
  fi
  if ! timeout 60 "${send[@]}" send --raw --chunk "$chunk" --quiet 127.0.0.1 "$port" \
      <"$work/input" >"$work/send-lines" 2>&1; then
    echo "wire $name: FAILED, send:"; cat "$work/send-lines"; failed=$((failed + 1))
    kill "$listener" 2>/dev/null
  fi
  # The listener ends by itself after the packets (--count); bounded all the same.
  for i in $(seq 1 600); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  listener=""
  local got_sum
  got_sum=$(sha256sum <"$work/out" | cut -d' ' -f1)
  if [ "$got_sum" = "$sent_sum" ]; then
    echo "wire $name: $packets packets, $(wc -c <"$work/out") bytes, sha256 equal"
    passed=$((passed + 1))
  else
    echo "wire $name: FAILED, sha256 $got_sum of $(wc -c <"$work/out") bytes, sent $sent_sum"
    cat "$work/lines"; failed=$((failed + 1))
  fi
}

round "windows -> linux" "$linux_tool" -- "$wine_run" "$windows_tool"
round "linux -> windows" "$wine_run" "$windows_tool" -- "$linux_tool"
echo "wire: $passed passed, $failed failed"
[ "$failed" = 0 ]
