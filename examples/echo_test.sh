#!/usr/bin/env bash
# Smoke test of the echo examples: a server with --once on a port the system chooses, a client
# against it; both must end by themselves with status 0.
#   usage: echo_test.sh path/to/norv_echo_server path/to/norv_echo_client
set -u
server=$1 client=$2
out=$(mktemp)
trap 'kill -KILL $pid 2>/dev/null; rm -f "$out"' EXIT
timeout 30 "$server" --once 0 >"$out" 2>&1 &
pid=$!
for _ in $(seq 200); do  # up to 10 s for the first line
    grep -q '^echo server listening' "$out" && break
    sleep 0.05
done
port=$(sed -n 's/^echo server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "server did not start:"; cat "$out"; exit 1; }
timeout 30 "$client" 127.0.0.1 "$port" hello "" "a third packet" || { echo "client failed"; exit 1; }
wait $pid
status=$?
cat "$out"
[ $status -eq 0 ] || { echo "server ended with $status"; exit 1; }
grep -q '^client fd=[0-9]* has gone$' "$out" || { echo "server did not see the client go"; exit 1; }
