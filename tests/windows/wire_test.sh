#!/usr/bin/env bash
# The frames on the wire are the same on both systems: the tool of the Windows build (under
# wine64) sends packets to the tool of the Linux build and back, and the payloads that arrive are
# compared byte for byte (sha256) with what was sent; then packets whose header fields use every
# byte go both ways and the fields printed on arrival are compared. 127.0.0.1 only; every wait
# is bounded.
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

# Splits NAME LISTEN_CMD... -- SEND_CMD... into name, listen_cmd and send_cmd.
split_commands() {
  name=$1; shift
  listen_cmd=(); send_cmd=()
  while [ "$1" != -- ]; do listen_cmd+=("$1"); shift; done
  shift
  send_cmd=("$@")
}

# Waits for the listener started in the background to print its port into FILE; sets port,
# empty when none came (30 s at most: a first Wine start takes seconds) or the listener ended.
wait_for_port() {
  local file=$1 i
  port=""
  for i in $(seq 1 300); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$file" 2>/dev/null | tr -d '\r')
    [ -n "$port" ] && return
    kill -0 "$listener" 2>/dev/null || return
    sleep 0.1
  done
}

# The listener ends by itself after its packets (--count); bounded all the same.
end_listener() {
  local i
  for i in $(seq 1 600); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
  kill "$listener" 2>/dev/null
  wait "$listener" 2>/dev/null
  listener=""
}

# One direction: listen with the first command, send the input with the second, compare.
#   round NAME LISTEN_CMD... -- SEND_CMD...
round() {
  split_commands "$@"
  rm -f "$work/out" "$work/lines"
  "${listen_cmd[@]}" listen --raw --count "$packets" --quiet 0 >"$work/out" 2>"$work/lines" &
  listener=$!
  wait_for_port "$work/lines"
  if [ -z "$port" ]; then
    echo "wire $name: FAILED, no listener:"; cat "$work/lines"; failed=$((failed + 1)); return
  fi
  if ! timeout 60 "${send_cmd[@]}" send --raw --chunk "$chunk" --quiet 127.0.0.1 "$port" \
      <"$work/input" >"$work/send-lines" 2>&1; then
    echo "wire $name: FAILED, send:"; cat "$work/send-lines"; failed=$((failed + 1))
    kill "$listener" 2>/dev/null
  fi
  end_listener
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

# The header's fields: values that use every byte of value1, value2 and value3 go one way and
# come back printed by the listener, so that a field written or read in another byte order or
# at another offset shows.
#   fields NAME LISTEN_CMD... -- SEND_CMD...
fields() {
  split_commands "$@"
  rm -f "$work/out" "$work/lines"
  "${listen_cmd[@]}" listen --count 2 0 >"$work/out" 2>&1 &
  listener=$!
  wait_for_port "$work/out"
  if [ -z "$port" ]; then
    echo "wire $name: FAILED, no listener:"; cat "$work/out"; failed=$((failed + 1)); return
  fi
  printf 'first\nsecond line\n' | timeout 60 "${send_cmd[@]}" send --value1 72623859790382856 \
    --value2 168496141 --value3 3599 --quiet 127.0.0.1 "$port" >"$work/send-lines" 2>&1 ||
    { echo "wire $name: FAILED, send:"; cat "$work/send-lines"; }
  end_listener
  local got want
  got=$(tr -d '\r' <"$work/out" | sed -n 's/^packet fd=[0-9]* //p')
  want='value1=72623859790382856 value2=168496141 value3=3599 length=5 text="first"
value1=72623859790382856 value2=168496141 value3=3599 length=11 text="second line"'
  if [ "$got" = "$want" ]; then
    echo "wire $name: header fields equal"
    passed=$((passed + 1))
  else
    echo "wire $name: FAILED, the listener printed:"; cat "$work/out"; failed=$((failed + 1))
  fi
}

round "windows -> linux" "$linux_tool" -- "$wine_run" "$windows_tool"
round "linux -> windows" "$wine_run" "$windows_tool" -- "$linux_tool"
fields "windows -> linux" "$linux_tool" -- "$wine_run" "$windows_tool"
fields "linux -> windows" "$wine_run" "$windows_tool" -- "$linux_tool"
echo "wire: $passed passed, $failed failed"
[ "$failed" = 0 ]
