#!/usr/bin/env bash
# End-to-end test of norv-ipc: `listen` on 127.0.0.1 port 0 and `send` against it (lines, UTF-8,
# the routine events of --verbose, a 50 MB random file with --raw, compared by sha256, packets
# sent while their input is still open, --progress), the errors of both commands, a clean end
# of `listen` on SIGINT, SIGTERM, --count and --once, its end on a closed output, and the man
# page against the --help texts.
# Every wait is bounded.
#   usage: tool_test.sh path/to/norv-ipc path/to/norv-ipc.1
set -u
tool=${1:?usage: tool_test.sh path/to/norv-ipc path/to/norv-ipc.1}
manpage=${2:?usage: tool_test.sh path/to/norv-ipc path/to/norv-ipc.1}
scale=${NORV_TEST_TIME_SCALE:-1}
budget=$((10 * scale))  # seconds for any one thing to happen
work=$(mktemp -d)
pids=()
failures=0
cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Waits until file has a line matching pattern (grep -E), for at most $budget seconds.
wait_for() {
    local pattern=$1 file=$2 tries=$((budget * 20))
    while ! grep -Eq -- "$pattern" "$file" 2>/dev/null; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            fail "no line matching '$pattern' in $file:"
            sed 's/^/    /' "$file"
            return 1
        fi
        sleep 0.05
    done
}

# Waits until file has at least count lines matching pattern, for at most $budget seconds.
wait_count() {
    local pattern=$1 count=$2 file=$3 tries=$((budget * 20))
    while [ "$(grep -Ec -- "$pattern" "$file" 2>/dev/null)" -lt "$count" ]; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            fail "fewer than $count lines matching '$pattern' in $file:"
            sed 's/^/    /' "$file"
            return 1
        fi
        sleep 0.05
    done
}

expect_line() {
    grep -Eq -- "$1" "$2" || { fail "expected a line matching '$1' in $2:"; sed 's/^/    /' "$2"; }
}

# Starts a listener (extra options in "$@") writing to $work/$name.out; sets $port.
start_listener() {
    local name=$1
    shift
    "$tool" listen "$@" 0 >"$work/$name.out" 2>"$work/$name.err" &  # killed at exit if left
    listener=$!
    pids+=("$listener")
    read_port "$work/$name.out"
}

# Waits for the 'listening on' line, which must be the first line of file; sets $port.
read_port() {
    wait_for '^listening on 127\.0\.0\.1:[0-9]+$' "$1" || return 1
    port=$(head -n 1 "$1" | sed 's/.*://')
    [ "$port" -gt 0 ] 2>/dev/null || { fail "listener reported port '$port'"; return 1; }
}

# Waits at most $budget seconds for the listener to end by itself; checks its status (0 unless
# a second argument says otherwise).
wait_listener_end() {
    local what=$1 expected=${2:-0} tries=$((budget * 20)) status
    while kill -0 "$listener" 2>/dev/null; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            fail "listen did not end after $what"
            return 1
        fi
        sleep 0.05
    done
    wait "$listener"
    status=$?
    [ "$status" -eq "$expected" ] || fail "listen ended with status $status after $what"
}

# Sends signal to the listener and checks that it ended by itself with status 0.
stop_listener() {
    local signal=$1 name=$2 status
    kill "-$signal" "$listener"
    wait "$listener"
    status=$?
    [ "$status" -eq 0 ] || fail "listen ended with status $status after SIG$signal"
    expect_line "^stopped \(SIG$signal\)$" "$work/$name.out"
}

# ---- listen and send against each other ------------------------------------------------------
start_listener text || exit 1
printf 'hello\nsecond line\n\n' |
    timeout $budget "$tool" send --value1 18446744073709551615 --value2 7 --value3 65535 \
        127.0.0.1 "$port" >"$work/send.out" 2>&1 || fail "send exited with $?"
expect_line '^sent value1=18446744073709551615 value2=7 value3=65535 length=5 text="hello"$' \
    "$work/send.out"
expect_line '^sent .* length=0 text=""$' "$work/send.out"
expect_line '^3 packet\(s\) sent to 127\.0\.0\.1:' "$work/send.out"
wait_for '^end of connection fd=' "$work/text.out"
expect_line '^event accepted fd=[0-9]+' "$work/text.out"
expect_line '^packet fd=[0-9]+ value1=18446744073709551615 value2=7 value3=65535 length=5 text="hello"$' \
    "$work/text.out"
expect_line '^packet fd=[0-9]+ .* length=11 text="second line"$' "$work/text.out"
expect_line '^packet fd=[0-9]+ .* length=0 text=""$' "$work/text.out"
# The routine diagnostics of each connection print only with --verbose (below).
grep -Eq 'event accepting|SO_KEEPALIVE|FIONBIO|readed: 0' "$work/text.out" &&
    { fail "listen printed routine events without --verbose:"; sed 's/^/    /' "$work/text.out"; }

# The endpoint forms, each as one argument: localhost:PORT to the listener above, then a
# listener of one packet on [::1]:0 and one on an abstract Unix socket.
printf 'by name\n' | timeout $budget "$tool" send "localhost:$port" >"$work/name.out" 2>&1 ||
    fail "send localhost:$port exited with $?"
expect_line "^1 packet\\(s\\) sent to localhost:$port\$" "$work/name.out"
wait_for 'length=7 text="by name"$' "$work/text.out"
text_listener=$listener
for endpoint in '[::1]:0' "unix:@norv-tool-$$"; do
    # The background job opens form.out itself, after the fork: the last endpoint's file must be
    # gone first, or the wait below may read that one's "listening on" line.
    rm -f "$work/form.out"
    "$tool" listen --count 1 "$endpoint" >"$work/form.out" 2>"$work/form.err" &
    listener=$!
    pids+=("$listener")
    wait_for '^listening on ' "$work/form.out" || { fail "listen $endpoint printed nothing"; continue; }
    target=$(sed -n 's/^listening on //p' "$work/form.out" | head -n 1)
    case $endpoint in
    unix:*) [ "$target" = "$endpoint" ] || fail "listen $endpoint printed 'listening on $target'" ;;
    *) expect_line '^listening on \[::1\]:[0-9]+$' "$work/form.out" ;;
    esac
    printf 'form\n' | timeout $budget "$tool" send "$target" >"$work/form-send.out" 2>&1 ||
        fail "send $target exited with $?"
    wait_listener_end "--count 1 on $endpoint"
    expect_line 'length=4 text="form"$' "$work/form.out"
done
listener=$text_listener

# --file, with a line that is not text and a last line without a line end.
printf 'tab\there\r\nno end' >"$work/lines.txt"
timeout $budget "$tool" send --file "$work/lines.txt" 127.0.0.1 "$port" >"$work/file.out" 2>&1 ||
    fail "send --file exited with $?"
expect_line '^2 packet\(s\) sent' "$work/file.out"
wait_for 'length=6 text="no end"$' "$work/text.out"
expect_line 'value1=0 value2=0 value3=0 length=8 text="tab\\there"$' "$work/text.out"
stop_listener INT text
grep -q '^listening' <(head -n 1 "$work/text.out") || fail "first line is not the port"
refused_port=$port  # nothing listens there any more

# ---- --hex, ended by SIGTERM -----------------------------------------------------------------
start_listener hex --hex --host 127.0.0.1 || exit 1
printf 'AB\x01\n' | timeout $budget "$tool" send 127.0.0.1 "$port" >/dev/null 2>&1 ||
    fail "send to the --hex listener exited with $?"
wait_for '^packet .* length=3 hex=41 42 01$' "$work/hex.out"
stop_listener TERM hex

# ---- --verbose shows the routine events; text shows valid UTF-8 as it is ---------------------
start_listener verbose --verbose || exit 1
# Valid UTF-8 (2, 3 and 4 bytes), then bytes that are not: a lone continuation byte, a cut
# sequence, an overlong form, a surrogate, and C1 control U+0085, which terminals obey.
printf 'gr\303\274\303\237e \342\234\223 \360\237\231\202|\200|\342\234|\300\257|\355\240\200|\302\205\n' |
    timeout $budget "$tool" send 127.0.0.1 "$port" >/dev/null 2>&1 || fail "send of UTF-8 exited with $?"
wait_for '^end of connection fd=' "$work/verbose.out"
utf8=$(printf 'text="gr\303\274\303\237e \342\234\223 \360\237\231\202|%s"' \
    '\x80|\xe2\x9c|\xc0\xaf|\xed\xa0\x80|\xc2\x85')
grep -qF -- "$utf8" "$work/verbose.out" ||
    { fail "expected $utf8 in:"; sed 's/^/    /' "$work/verbose.out"; }
for routine in 'event accepting fd=' 'event message fd=[0-9]+ text="SO_KEEPALIVE Value: ' \
    'event message fd=[0-9]+ text="SelectRecv recv: readed: 0,code: 0"'; do
    expect_line "^$routine" "$work/verbose.out"
done
stop_listener INT verbose

# ---- timeout and reconnect options: accepted by both commands, traffic unchanged ------------
start_listener timeouts --send-timeout 5000 --connect-timeout 5000 --idle-timeout 60000 || exit 1
printf 'timed\n' |
    timeout $budget "$tool" send --send-timeout 5000 --connect-timeout 5000 --idle-timeout 60000 \
        --reconnect 100,800 127.0.0.1 "$port" >"$work/timeouts-send.out" 2>&1 ||
    fail "send with timeout options exited with $?"
expect_line '^1 packet\(s\) sent' "$work/timeouts-send.out"
wait_for 'length=5 text="timed"$' "$work/timeouts.out"
stop_listener INT timeouts

# ---- the end of a connection is the library's, not the look of a packet ---------------------
# An empty line with every value zero looks like the end-of-connection packet: it must print as a
# packet, the end only once, after the last packet. --once then ends listen by itself.
start_listener once --once || exit 1
printf 'a\n\nb\n' | timeout $budget "$tool" send --value1 0 127.0.0.1 "$port" >/dev/null 2>&1 ||
    fail "send of the empty line exited with $?"
wait_listener_end "--once"
expect_line '^packet fd=[0-9]+ value1=0 value2=0 value3=0 length=0 text=""$' "$work/once.out"
[ "$(grep -c '^end of connection' "$work/once.out")" -eq 1 ] ||
    { fail "expected one end of connection:"; sed 's/^/    /' "$work/once.out"; }
[ "$(grep '^packet\|^end of' "$work/once.out" | tail -n 2 | head -n 1)" = \
    "$(grep '^packet .*text="b"$' "$work/once.out")" ] ||
    { fail "the end of connection is not after the last packet:"
      sed 's/^/    /' "$work/once.out"; }
expect_line '^stopped \(--once\)$' "$work/once.out"

# ---- --quiet, an empty line's default value1, a long payload cut, --count ----------------------
start_listener quiet --quiet --count 2 || exit 1
{ printf '\n'; head -c 4194304 /dev/zero | tr '\0' 'A'; printf '\n'; } |
    timeout $budget "$tool" send --quiet 127.0.0.1 "$port" >"$work/quiet-send.out" 2>&1 ||
    fail "send --quiet exited with $?"
wait_listener_end "--count 2"
[ "$(wc -l <"$work/quiet-send.out")" -eq 1 ] ||
    { fail "send --quiet printed more than its count:"; sed 's/^/    /' "$work/quiet-send.out"; }
expect_line '^2 packet\(s\) sent' "$work/quiet-send.out"
grep -q '^event' "$work/quiet.out" && fail "listen --quiet printed events"
expect_line '^packet fd=[0-9]+ value1=1 value2=0 value3=0 length=0 text=""$' "$work/quiet.out"
expect_line '^packet .* length=4194304 text="A{256}"\.\.\. \(first 256 of 4194304 bytes\)$' \
    "$work/quiet.out"
[ "$(wc -c <"$work/quiet.out")" -lt 4096 ] || fail "listen printed the long payload whole"
expect_line '^stopped \(--count 2\)$' "$work/quiet.out"

# ---- --raw: bytes as they are, both ways ------------------------------------------------------
# A small file with line ends and a zero byte, as one packet, to a --hex listener.
printf 'a\r\n\000b' >"$work/binary.bin"
# The file streams as one packet (its header first, with the values); the same bytes from a pipe
# are read whole first.
start_listener rawhex --hex --count 2 || exit 1
timeout $budget "$tool" send --raw --value1 9 --value2 8 --value3 7 --file "$work/binary.bin" \
    127.0.0.1 "$port" >"$work/rawhex-send.out" 2>&1 || fail "send --raw --file exited with $?"
expect_line '^sent value1=9 value2=8 value3=7 length=5$' "$work/rawhex-send.out"
cat "$work/binary.bin" | timeout $budget "$tool" send --raw 127.0.0.1 "$port" \
    >"$work/rawpipe-send.out" 2>&1 || fail "send --raw from a pipe exited with $?"
expect_line '^sent value1=0 value2=0 value3=0 length=5$' "$work/rawpipe-send.out"
wait_listener_end "--count 2"
expect_line '^packet .* value1=9 value2=8 value3=7 length=5 hex=61 0d 0a 00 62$' "$work/rawhex.out"
expect_line '^packet .* value1=0 value2=0 value3=0 length=5 hex=61 0d 0a 00 62$' "$work/rawhex.out"

# --chunk sends each packet once its bytes are read, while the input is still open, and
# --progress reports the bytes meanwhile and at the end.
start_listener stream --count 3 --quiet || exit 1
rm -f "$work/in.pipe" && mkfifo "$work/in.pipe"
timeout $((budget * 3)) "$tool" send --raw --chunk 1000 --progress --quiet 127.0.0.1 "$port" \
    <"$work/in.pipe" >"$work/stream-send.out" 2>"$work/stream-send.err" &
sender=$!
pids+=("$sender")
exec 7>"$work/in.pipe"
head -c 2000 /dev/zero >&7
wait_count '^packet .* length=1000 ' 2 "$work/stream.out"
wait_for '^progress: 2000 bytes in [0-9.]+ s, [0-9.]+ MiB/s$' "$work/stream-send.err"
head -c 500 /dev/zero >&7
exec 7>&-
wait "$sender" || fail "send --raw --chunk from a pipe exited with $?"
wait_listener_end "--count 3"
expect_line '^packet .* length=500 ' "$work/stream.out"
[ "$(tail -n 1 "$work/stream-send.err" | cut -d' ' -f1-3)" = "progress: 2500 bytes" ] ||
    { fail "the last progress line is not the total:"; sed 's/^/    /' "$work/stream-send.err"; }
expect_line '^3 packet\(s\) sent' "$work/stream-send.out"

# listen whose output is closed ends with a message and status 1; the sender names the reason.
rm -f "$work/out.pipe" && mkfifo "$work/out.pipe"
head -c 1000 <"$work/out.pipe" >/dev/null &
pids+=($!)
"$tool" listen --raw 0 >"$work/out.pipe" 2>"$work/closed.err" &
listener=$!
pids+=("$listener")
read_port "$work/closed.err" || exit 1
head -c 67108864 /dev/zero |
    timeout $budget "$tool" send --raw --chunk 65536 --quiet 127.0.0.1 "$port" \
        >"$work/closed-send.out" 2>&1 && fail "send into a closed listener exited with 0"
expect_line '^norv-ipc send: sending failed after [0-9]+ packet\(s\): [A-Z]' "$work/closed-send.out"
wait_listener_end "its output was closed" 1
expect_line '^norv-ipc listen: cannot write to standard output: Broken pipe$' "$work/closed.err"
# The same in text mode: the reader takes the first line alone and goes.
rm -f "$work/out.pipe" && mkfifo "$work/out.pipe"
head -n 1 <"$work/out.pipe" >"$work/closed-text.out" &
pids+=($!)
"$tool" listen 0 >"$work/out.pipe" 2>"$work/closed-text.err" &
listener=$!
pids+=("$listener")
read_port "$work/closed-text.out" || exit 1
seq 1 200000 | timeout $budget "$tool" send --quiet 127.0.0.1 "$port" >/dev/null 2>&1
wait_listener_end "its output was closed (text)" 1
expect_line '^norv-ipc listen: cannot write to standard output: Broken pipe$' \
    "$work/closed-text.err"

# A 50 MB random file through send --raw and listen --raw into sha256sum: once as one packet
# (--count 1), once from standard input cut into 1 MiB packets (--once), once in 64 KiB packets
# through a send queue of 1 MiB (--once). Standard output of listen carries the payload bytes
# alone, so the sums are equal.
head -c 50000000 /dev/urandom >"$work/random.bin"
sent_sum=$(sha256sum <"$work/random.bin")
for mode in whole chunked queued; do
    rm -f "$work/raw.pipe" && mkfifo "$work/raw.pipe"
    sha256sum <"$work/raw.pipe" >"$work/raw-$mode.sum" &
    summer=$!
    pids+=("$summer")
    if [ "$mode" = whole ]; then ends=(--count 1); else ends=(--once --quiet); fi
    "$tool" listen --raw "${ends[@]}" 0 >"$work/raw.pipe" 2>"$work/raw-$mode.err" &
    listener=$!
    pids+=("$listener")
    read_port "$work/raw-$mode.err" || break
    started=$(date +%s%N)
    if [ "$mode" = whole ]; then
        timeout $budget "$tool" send --raw --file "$work/random.bin" 127.0.0.1 "$port" \
            >"$work/raw-send.out" 2>&1 || fail "send --raw of 50 MB exited with $?"
        expect_line '^1 packet\(s\) sent' "$work/raw-send.out"
    elif [ "$mode" = chunked ]; then
        timeout $budget "$tool" send --raw --chunk 1048576 --quiet 127.0.0.1 "$port" \
            <"$work/random.bin" >"$work/raw-send.out" 2>&1 ||
            fail "send --raw --chunk of 50 MB exited with $?"
        expect_line '^48 packet\(s\) sent' "$work/raw-send.out"
    else
        timeout $budget "$tool" send --raw --chunk 65536 --queue 1048576 --quiet 127.0.0.1 \
            "$port" <"$work/random.bin" >"$work/raw-send.out" 2>&1 ||
            fail "send --raw --chunk --queue of 50 MB exited with $?"
        expect_line '^763 packet\(s\) sent' "$work/raw-send.out"
    fi
    wait_listener_end "50 MB ($mode)"
    wait "$summer"
    echo "50 MB $mode: $(( ($(date +%s%N) - started) / 1000000 )) ms"
    [ "$(cat "$work/raw-$mode.sum")" = "$sent_sum" ] ||
        { fail "sha256 of listen --raw ($mode) differs from the file's:"
          sed 's/^/    /' "$work/raw-$mode.err"; }
done
rm -f "$work/random.bin"

# ---- errors: a message on standard error and a non-zero status -------------------------------
check_error() {
    local expect=$1
    shift
    timeout $budget "$tool" "$@" </dev/null >"$work/error.out" 2>"$work/error.err"
    local status=$?
    if [ "$status" -eq 0 ] || [ "$status" -ge 124 ]; then
        fail "'norv-ipc $*' exited with $status"
    fi
    grep -Eq -- "$expect" "$work/error.err" || {
        fail "'norv-ipc $*': expected '$expect' on standard error, got:"
        sed 's/^/    /' "$work/error.err"
    }
}
check_error 'bad port .70000.' listen 70000
check_error 'bad port .-1.' listen -1
check_error 'bad port .12ab.' listen 12ab
check_error 'bad host .local host.' listen --host 'local host' 0
check_error 'bad host .1\.2\.3\.999.' send 1.2.3.999 5000
check_error 'bad port .0.' send 127.0.0.1 0
check_error 'bad port .65536.' send 127.0.0.1 65536
check_error 'cannot connect to 127\.0\.0\.1:[0-9]+: Connection refused' send 127.0.0.1 "$refused_port"
check_error '--value3 needs a number 0 \.\. 65535' send --value3 65536 127.0.0.1 1
check_error 'cannot open' send --file "$work/missing.txt" 127.0.0.1 1
check_error 'missing PORT' listen
check_error 'missing HOST and PORT' send
check_error "missing PORT after HOST '127\.0\.0\.1'" send 127.0.0.1
check_error "missing PORT after HOST '5000'; --file took '127\.0\.0\.1' as its file name" \
    send --file 127.0.0.1 5000
check_error 'missing file name after --file' send 127.0.0.1 1 --file
check_error 'missing address after --host' listen 0 --host
check_error "cannot read '.*': it is a directory" send --file "$work" 127.0.0.1 1
check_error "cannot read '.*': it is a directory" send --raw --file "$work" 127.0.0.1 1
printf 'secret\n' >"$work/unreadable.txt"
chmod 000 "$work/unreadable.txt"
if ! cat "$work/unreadable.txt" >/dev/null 2>&1; then  # root reads it anyway
    check_error "cannot open '.*unreadable.txt': Permission denied" \
        send --raw --file "$work/unreadable.txt" 127.0.0.1 1
fi
check_error '--chunk cuts the input of --raw: add --raw' send --chunk 10 127.0.0.1 1
check_error '--chunk needs a number of bytes 1 \.\.' send --raw --chunk 0 127.0.0.1 1
check_error '--count needs a number of packets 1 \.\.' listen --count 0 0
check_error '--count needs a number of packets 1 \.\.' listen 0 --count
check_error '--raw and --hex exclude each other' listen --raw --hex 0
check_error '--quiet and --verbose exclude each other' listen --quiet --verbose 0
check_error 'unknown option .--bogus.' listen --bogus 0
check_error '--send-timeout needs milliseconds' listen --send-timeout -5 0
check_error '--idle-timeout needs milliseconds' listen --idle-timeout 2147483648 0
check_error '--connect-timeout needs milliseconds' send --connect-timeout 1s 127.0.0.1 1
check_error '--send-timeout needs milliseconds' send 127.0.0.1 1 --send-timeout
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 100 127.0.0.1 1
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 800,100 127.0.0.1 1
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 0,100 127.0.0.1 1
check_error '--queue needs a number of bytes 1 \.\.' send --queue 0 127.0.0.1 1
check_error '--queue needs a number of bytes 1 \.\.' send 127.0.0.1 1 --queue
check_error 'unknown command .frobnicate.' frobnicate
check_error 'Usage: norv-ipc COMMAND'

# ---- TLS and admission: a secured listener, its peer line, a refused certificate ------------
"$tool" send --tls-verify none 127.0.0.1 1 </dev/null >"$work/tls-probe.out" 2>&1
if grep -q 'has no TLS' "$work/tls-probe.out"; then
    echo "norv-ipc: the library was built without TLS: the TLS checks are skipped"
elif command -v openssl >/dev/null 2>&1; then
    pki=$work/pki
    mkdir -p "$pki"
    ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
    (
        cd "$pki" &&
            openssl req -x509 $ec -keyout ca.key -subj /CN=ca -days 3 -out ca.crt &&
            printf 'subjectAltName=IP:127.0.0.1\n' >server.ext &&
            openssl req -new $ec -keyout server.key -subj /CN=server -out server.csr &&
            openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 \
                -extfile server.ext -out server.crt &&
            openssl req -new $ec -keyout client.key -subj /CN=client -out client.csr &&
            openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 \
                -out client.crt
    ) >"$pki/log" 2>&1 || fail "openssl could not make the certificates: $(tail -n 3 "$pki/log")"
    start_listener tls --tls-cert "$pki/server.crt" --tls-key "$pki/server.key" \
        --tls-ca "$pki/ca.crt" --allow 127.0.0.1 --max-per-address 4 || exit 1
    echo secured | timeout $budget "$tool" send --tls-cert "$pki/client.crt" \
        --tls-key "$pki/client.key" --tls-ca "$pki/ca.crt" 127.0.0.1 "$port" \
        >"$work/tls-send.out" 2>&1 || fail "send over TLS exited with $?"
    wait_for 'length=7 text="secured"$' "$work/tls.out"
    expect_line '^event secured fd=[0-9]+ text="TLSv1\.3 .* peer 127\.0\.0\.1:[0-9]+ sha256=[0-9A-F]{64};subject=CN=client"$' \
        "$work/tls.out"
    expect_line '^peer fd=[0-9]+ identity=sha256=[0-9A-F]{64};subject=CN=client$' "$work/tls.out"
    # Without a client certificate the listener refuses the peer, and send says why.
    echo refused | timeout $budget "$tool" send --tls-ca "$pki/ca.crt" 127.0.0.1 "$port" \
        >"$work/tls-refused.out" 2>&1 && fail "send without a client certificate succeeded"
    expect_line 'cannot connect to .*: Permission denied \(TLS handshake failed: ' \
        "$work/tls-refused.out"
    wait_for '^event rejected fd=[0-9]+ text="rejected 127\.0\.0\.1:[0-9]+: .*certificate' \
        "$work/tls.out"
    stop_listener TERM tls
    check_error 'needs none, optional or required' send --tls-verify sometimes 127.0.0.1 1
    check_error 'bad --allow list' listen --allow 10.0.0.0/40 0
else
    echo "norv-ipc: openssl is missing: the TLS checks are skipped"
fi

# ---- --stats: listen's counters every second while a connection is open, send's at its end;
# one JSON object a line, since neither writes to a terminal here.
start_listener stats --stats 1 --quiet || exit 1
rm -f "$work/stats-in.pipe" && mkfifo "$work/stats-in.pipe"
timeout $((budget * 3)) "$tool" send --stats --quiet 127.0.0.1 "$port" \
    <"$work/stats-in.pipe" >"$work/stats-send.out" 2>&1 &
sender=$!
pids+=("$sender")
exec 7>"$work/stats-in.pipe"
printf 'one\ntwo\nthree\n' >&7
# Three packets of 3, 3 and 5 bytes behind their 36-byte headers.
wait_for '^\{"connection":[0-9]+,"peer":"127\.0\.0\.1:[0-9]+","packets_received":3,"packets_sent":0,"bytes_received":119,' \
    "$work/stats.out"
wait_for '^\{"channel":\{"connections_open":1,"connections_accepted":1,"connections_refused":0,"connections_ended":0,"packets_received":3,' \
    "$work/stats.out"
exec 7>&-
wait "$sender" || fail "send --stats exited with $?"
expect_line '^\{"connection":[0-9]+,"peer":"127\.0\.0\.1:'"$port"'","packets_received":0,"packets_sent":3,"bytes_received":0,"bytes_sent":119,.*"end_reason":"closed_here"\}$' \
    "$work/stats-send.out"
expect_line '^\{"channel":\{"connections_open":0,"connections_accepted":0,"connections_refused":0,"connections_ended":1,"packets_received":0,"packets_sent":3,' \
    "$work/stats-send.out"
wait_for '^\{"channel":\{"connections_open":0,.*"connections_ended":1,' "$work/stats.out"
stop_listener INT stats

# ---- --help on the tool and on each command --------------------------------------------------
for args in "--help" "listen --help" "send --help"; do
    # shellcheck disable=SC2086
    "$tool" $args >"$work/help.out" 2>&1 || fail "'norv-ipc $args' exited with $?"
    expect_line '^Usage: norv-ipc' "$work/help.out"
done

# ---- --version, and the man page names every option of the --help texts -------------------
"$tool" --version >"$work/version.out" 2>&1 || fail "'norv-ipc --version' exited with $?"
expect_line '^norv-ipc [0-9]+\.[0-9]+\.[0-9]+$' "$work/version.out"
version=$(sed 's/^norv-ipc //' "$work/version.out")
grep -q "^\.TH NORV-IPC 1 .*\"norv_ipc $version\"" "$manpage" ||
    fail "the man page's .TH line does not name version $version"
for args in "--help" "listen --help" "send --help"; do
    # shellcheck disable=SC2086
    "$tool" $args
done >"$work/all-help.out" 2>&1
options=$(grep -oE -- '--[a-z][a-z0-9-]*' "$work/all-help.out" | sort -u)
[ "$(echo "$options" | wc -l)" -ge 15 ] || fail "found only these options in --help: $options"
for option in $options; do
    # roff writes each '-' of an option as '\-'.
    grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" "$manpage" ||
        fail "the man page does not name $option"
done

[ "$failures" -eq 0 ] && echo "norv-ipc: all checks passed"
exit $((failures > 0))
