#!/usr/bin/env bash
# Runs the whole test suite N times in a row while every CPU it may use is busy with other work
# (stress-ng), to catch the tests whose waits hold only on an idle machine.
#
#   scripts/soak-tests.sh [options] N
#     --cpus LIST       the CPUs for the suite and the load (taskset list, e.g. 0,1 or 0-11);
#                       default: every CPU this shell may use
#     --build-dir DIR   the configured build tree (default: build); built before the first run
#     --jobs J          ctest -j (default: one more than the number of CPUs, as `make test`)
#     --load W          stress-ng CPU workers (default: two per CPU of the list)
#     --logs DIR        where each run's log and each failed test's output go
#                       (default: DIR/soak-<date>, under the build tree)
#     --ctest ARG       one more argument for ctest, repeatable (--ctest -LE --ctest slow)
#
# Prints each failed test with the file that holds its output, then a summary; exits 1 when any
# test failed in any run, 2 on a usage or setup error. The load is stopped on every exit.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

usage() {
  sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

cpus=""
build=build
jobs=""
load=""
logs=""
extra=()
runs=""
while [ $# -gt 0 ]; do
  case "$1" in
  --cpus) cpus=${2:?}; shift 2 ;;
  --cpus=*) cpus=${1#*=}; shift ;;
  --build-dir) build=${2:?}; shift 2 ;;
  --build-dir=*) build=${1#*=}; shift ;;
  --jobs) jobs=${2:?}; shift 2 ;;
  --jobs=*) jobs=${1#*=}; shift ;;
  --load) load=${2:?}; shift 2 ;;
  --load=*) load=${1#*=}; shift ;;
  --logs) logs=${2:?}; shift 2 ;;
  --logs=*) logs=${1#*=}; shift ;;
  --ctest) extra+=("${2:?}"); shift 2 ;;
  -h | --help) usage ;;
  -*) echo "soak-tests: unknown option $1" >&2; usage ;;
  *)
    [ -z "$runs" ] || usage
    runs=$1
    shift
    ;;
  esac
done
# Paths given are the caller's, relative to where it stands.
case "$build" in /*) ;; *) [ -d "$caller/$build" ] && build=$caller/$build ;; esac
case "$logs" in /* | '') ;; *) logs=$caller/$logs ;; esac
case "$runs" in
'' | *[!0-9]* | 0) echo "soak-tests: give the number of runs (N >= 1)" >&2; usage ;;
esac

# The CPU list: the one given, else this shell's own affinity.
if [ -z "$cpus" ]; then
  cpus=$(taskset -cp $$ | sed 's/.*: *//')
fi
if ! taskset -c "$cpus" true 2>/dev/null; then
  echo "soak-tests: not a usable CPU list: $cpus" >&2
  exit 2
fi
ncpus=$(taskset -c "$cpus" nproc)
jobs=${jobs:-$((ncpus + 1))}
load=${load:-$((ncpus * 2))}

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "soak-tests: $build is not a configured build tree (cmake -S . -B $build)" >&2
  exit 2
fi
command -v stress-ng >/dev/null 2>&1 || bash scripts/install-deps.sh stress-ng
command -v python3 >/dev/null 2>&1 || bash scripts/install-deps.sh python3

logs=${logs:-$build/soak-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# Built before the load starts, on the same CPUs, so that every run tests the current tree.
echo "== building $build"
taskset -c "$cpus" cmake --build "$build" -j "$ncpus" >"$logs/build.log" 2>&1 || {
  echo "soak-tests: the build failed, see $logs/build.log" >&2
  exit 2
}

# The load: stress-ng's CPU workers on the same CPUs, for as long as the runs last. Its own
# timeout bounds it should this script be killed with SIGKILL; the trap stops it otherwise.
# The suite runs in a process group of its own (setsid), so that a signal to this script ends
# the run in progress with its tests at once: the script waits for it with `wait`, which a
# trapped signal interrupts.
stress_pid=""
ctest_pid=""
stop_load() {
  if [ -n "$ctest_pid" ] && kill -0 "$ctest_pid" 2>/dev/null; then
    kill -TERM -- "-$ctest_pid" 2>/dev/null || kill -TERM "$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  ctest_pid=""
  if [ -n "$stress_pid" ] && kill -0 "$stress_pid" 2>/dev/null; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
  stress_pid=""
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM
taskset -c "$cpus" stress-ng --cpu "$load" --timeout "$((runs * 1800))s" \
  >"$logs/stress-ng.log" 2>&1 &
stress_pid=$!
echo "== load: stress-ng --cpu $load on CPUs $cpus; suite: ctest -j $jobs; logs in $logs"

# Writes each failed (or timed-out) test's output of a run's JUnit file into DIR/<test>.txt and
# prints "<test> <file>" for each.
split_failures() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys
import xml.etree.ElementTree as ET
junit, out = sys.argv[1], sys.argv[2]
for case in ET.parse(junit).getroot().iter("testcase"):
    if case.find("failure") is None and case.get("status") != "fail":
        continue
    name = case.get("name")
    text = "".join(e.text or "" for e in case.iter("system-out"))
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".txt")
    with open(path, "w") as f:
        f.write(text)
    print(name, path)
PY
}

failed_runs=0
failures=0
declare -A count=()
for run in $(seq 1 "$runs"); do
  junit="$logs/run-$run.xml"
  start=$(date +%s)
  setsid taskset -c "$cpus" ctest --test-dir "$build" -j "$jobs" --output-on-failure \
    --output-junit "$junit" "${extra[@]}" >"$logs/run-$run.log" 2>&1 &
  ctest_pid=$!
  set +e
  wait "$ctest_pid"
  rc=$?
  set -e
  ctest_pid=""
  took=$(($(date +%s) - start))
  if [ "$rc" -eq 0 ]; then
    echo "run $run/$runs: passed (${took} s)"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  if [ ! -s "$junit" ]; then
    echo "run $run/$runs: ctest failed (exit $rc) without results, see $logs/run-$run.log"
    failures=$((failures + 1))
    count["(ctest exit $rc)"]=$((${count["(ctest exit $rc)"]:-0} + 1))
    continue
  fi
  mapfile -t found < <(split_failures "$junit" "$logs/run-$run")
  echo "run $run/$runs: ${#found[@]} failed (${took} s)"
  if [ ${#found[@]} -eq 0 ]; then
    echo "  ctest exit $rc, see $logs/run-$run.log"
    failures=$((failures + 1))
    count["(ctest exit $rc)"]=$((${count["(ctest exit $rc)"]:-0} + 1))
  fi
  for line in "${found[@]}"; do
    echo "  FAILED ${line% *}  (output: ${line##* })"
    failures=$((failures + 1))
    name=${line% *}
    count["$name"]=$((${count["$name"]:-0} + 1))
  done
done
stop_load

echo "== summary: $runs runs under stress-ng --cpu $load on CPUs $cpus: $((runs - failed_runs)) passed, $failed_runs failed"
for name in "${!count[@]}"; do
  echo "  ${count[$name]}x $name"
done
echo "logs: $logs"
[ "$failures" -eq 0 ]
