#!/usr/bin/env bash
# End-to-end test of norv-ipc: `listen` on 127.0.0.1 port 0 and `send` against it, the errors
# of both commands, and a clean end of `listen` on SIGINT and SIGTERM. Every wait is bounded.
#   usage: tool_test.sh path/to/norv-ipc
set -u
tool=${1:?usage: tool_test.sh path/to/norv-ipc}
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
    wait_for '^listening on 127\.0\.0\.1:[0-9]+$' "$work/$name.out" || return 1
    port=$(head -n 1 "$work/$name.out" | sed 's/.*://')
    [ "$port" -gt 0 ] || fail "listener reported port '$port'"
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

# ---- timeout and reconnect options: accepted by both commands, traffic unchanged ------------
start_listener timeouts --send-timeout 5000 --connect-timeout 5000 --idle-timeout 60000 || exit 1
printf 'timed\n' |
    timeout $budget "$tool" send --send-timeout 5000 --connect-timeout 5000 --idle-timeout 60000 \
        --reconnect 100,800 127.0.0.1 "$port" >"$work/timeouts-send.out" 2>&1 ||
    fail "send with timeout options exited with $?"
expect_line '^1 packet\(s\) sent' "$work/timeouts-send.out"
wait_for 'length=5 text="timed"$' "$work/timeouts.out"
stop_listener INT timeouts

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
check_error 'bad host .localhost.' listen --host localhost 0
check_error 'bad host .1\.2\.3\.999.' send 1.2.3.999 5000
check_error 'bad port .0.' send 127.0.0.1 0
check_error 'bad port .65536.' send 127.0.0.1 65536
check_error 'cannot connect to 127\.0\.0\.1:[0-9]+: Connection refused' send 127.0.0.1 "$refused_port"
check_error '--value3 needs a number 0 \.\. 65535' send --value3 65536 127.0.0.1 1
check_error 'cannot open' send --file "$work/missing.txt" 127.0.0.1 1
check_error 'missing PORT' listen
check_error 'missing HOST and PORT' send 127.0.0.1
check_error 'unknown option .--bogus.' listen --bogus 0
check_error '--send-timeout needs milliseconds' listen --send-timeout -5 0
check_error '--idle-timeout needs milliseconds' listen --idle-timeout 2147483648 0
check_error '--connect-timeout needs milliseconds' send --connect-timeout 1s 127.0.0.1 1
check_error '--send-timeout needs milliseconds' send 127.0.0.1 1 --send-timeout
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 100 127.0.0.1 1
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 800,100 127.0.0.1 1
check_error '--reconnect needs FIRST_MS,MAX_MS' send --reconnect 0,100 127.0.0.1 1
check_error 'unknown command .frobnicate.' frobnicate
check_error 'Usage: norv-ipc COMMAND'

# ---- --help on the tool and on each command --------------------------------------------------
for args in "--help" "listen --help" "send --help"; do
    # shellcheck disable=SC2086
    "$tool" $args >"$work/help.out" 2>&1 || fail "'norv-ipc $args' exited with $?"
    expect_line '^Usage: norv-ipc' "$work/help.out"
done

[ "$failures" -eq 0 ] && echo "norv-ipc: all checks passed"
exit $((failures > 0))
