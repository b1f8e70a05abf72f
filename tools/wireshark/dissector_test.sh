#!/usr/bin/env bash
# The Wireshark dissector against a real exchange: `norv-ipc listen` on 127.0.0.1, a capture of
# its port on loopback (dumpcap), and three senders: `norv-ipc send` with two lines, `norv-ipc
# send --raw` with a 300000-byte file (one frame over several TCP segments), and a plain socket
# that sends a heartbeat and then a frame cut inside its marker, its values and its payload,
# each piece a segment of its own (TCP_NODELAY). tshark then dissects the capture with the
# script (-X lua_script:) and the fields of every frame, in stream order, must be those sent.
# Every wait is bounded; the listener and the capture end with the script, also on failure.
#   usage: dissector_test.sh path/to/norv-ipc path/to/norv_ipc.lua
set -euo pipefail
tool=${1:?usage: dissector_test.sh path/to/norv-ipc path/to/norv_ipc.lua}
script=$(cd "$(dirname "${2:?usage: dissector_test.sh path/to/norv-ipc path/to/norv_ipc.lua}")" &&
  pwd)/$(basename "$2")
budget=${NORV_TEST_TIME_SCALE:-1}0  # seconds for any one thing to happen
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# Waits until file has a line matching pattern (grep -E), for at most $budget seconds.
wait_for() {
  local pattern=$1 file=$2 tries=$((budget * 20))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "dissector test: no line matching '$pattern' in $file:" >&2
      sed 's/^/    /' "$file" >&2
      exit 1
    fi
    sleep 0.05
  done
}

"$tool" listen --count 4 --quiet 0 >"$work/listen.out" 2>&1 &
pids+=($!)
wait_for '^listening on 127\.0\.0\.1:[0-9]+$' "$work/listen.out"
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/listen.out")

dumpcap -q -i lo -f "tcp port $port" -w "$work/capture.pcapng" >"$work/dumpcap.out" 2>&1 &
dumpcap_pid=$!
pids+=($dumpcap_pid)
wait_for 'Capturing on' "$work/dumpcap.out"

printf 'hello\nworld\n' | timeout "$budget" "$tool" send --quiet --value1 7 --value2 8 \
  --value3 9 127.0.0.1 "$port" >/dev/null
head -c 300000 /dev/urandom >"$work/big.bin"
timeout "$budget" "$tool" send --quiet --raw --value1 11 --file "$work/big.bin" 127.0.0.1 \
  "$port" >/dev/null
timeout "$budget" python3 - "$port" <<'EOF'
import socket, struct, sys
frame = b"kCommand\x01\x02\x03\x04\x05\x06" + struct.pack("<QIHQ", 21, 22, 23, 11) + b"split-frame"
with socket.create_connection(("127.0.0.1", int(sys.argv[1]))) as s:
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x16" * 8)
    # Cut inside the marker, inside value2, and inside the payload.
    for start, end in ((0, 5), (5, 24), (24, 40), (40, len(frame))):
        s.sendall(frame[start:end])
    s.shutdown(socket.SHUT_WR)
    s.recv(1)  # The listener's end: every piece was read.
EOF
wait_for '^packet .*value1=21 ' "$work/listen.out"
# The capture takes packets from the system in blocks, some time after they passed: it is
# stopped once the file holds both ends of the three connections.
fins=0
for _ in $(seq $((budget * 10))); do
  fins=$(tshark -r "$work/capture.pcapng" -Y 'tcp.flags.fin == 1' 2>/dev/null | wc -l || true)
  [ "$fins" -ge 6 ] && break
  sleep 0.1
done
if [ "$fins" -lt 6 ]; then
  echo "dissector test: the capture holds $fins of the 6 ends of connections" >&2
  exit 1
fi
kill -INT "$dumpcap_pid"
timeout "$budget" tail --pid="$dumpcap_pid" -f /dev/null

timeout $((budget * 3)) tshark -r "$work/capture.pcapng" -X "lua_script:$script" \
  -o "norv_ipc.port:$port" -Y norv_ipc -T fields -E separator=/t -E occurrence=a \
  -e norv_ipc.value1 -e norv_ipc.value2 -e norv_ipc.value3 -e norv_ipc.length \
  -e norv_ipc.payload -e norv_ipc.heartbeat -e norv_ipc.skipped \
  >"$work/fields.txt" 2>"$work/tshark.err" || {
  echo "dissector test: tshark failed:" >&2
  cat "$work/tshark.err" >&2
  exit 1
}
python3 - "$work/fields.txt" "$work/big.bin" <<'EOF'
import sys
lines = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
big = open(sys.argv[2], "rb").read()
frames, heartbeats, skipped = [], 0, 0
for cols in lines:
    cols += [""] * (7 - len(cols))
    values = [c.split(",") if c else [] for c in cols]
    # Payload fields are absent for empty payloads; the frames here all have one.
    for v1, v2, v3, n, payload in zip(*values[:5]):
        frames.append((int(v1), int(v2), int(v3), int(n), bytes.fromhex(payload.replace(":", ""))))
    heartbeats += len(values[5])
    skipped += len(values[6])
expected = [(7, 8, 9, 5, b"hello"), (7, 8, 9, 5, b"world"), (11, 0, 0, len(big), big),
            (21, 22, 23, 11, b"split-frame")]
def show(fs):
    return [(a, b, c, n, p[:16]) for a, b, c, n, p in fs]
if frames != expected or heartbeats != 1 or skipped != 0:
    print("dissector test: dissected", show(frames), "heartbeats", heartbeats, "skipped", skipped,
          file=sys.stderr)
    print("                expected", show(expected), "heartbeats 1 skipped 0", file=sys.stderr)
    sys.exit(1)
print("dissector test: %d frames (one of %d bytes over several segments, one cut in three "
      "places) and 1 heartbeat dissected as sent" % (len(frames), len(big)))
EOF
