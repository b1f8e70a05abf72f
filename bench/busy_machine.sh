#!/usr/bin/env bash
# The peer benchmark (run.sh beside plain sockets, ZeroMQ and nng) on a busy machine: the bench
# runs pinned to BENCH_CPUS while a load keeps LOAD_CPUS busy, and the report gives, for every
# row, the worst repetition against the row's median (a library whose threads wait for each
# other on the CPU collapses in some repetitions: they stand out there), and each row's ratio
# against rawtcp.
#
#   bench/busy_machine.sh BENCH_DIR [PROJECT_DIR]
#       BENCH_DIR    the folder of run.sh (e.g. ../shared/bench)
#       PROJECT_DIR  the checkout to measure (default: this tree)
# Environment:
#   BENCH_CPUS  CPUs of the bench, a taskset list (default: the last three this shell may use)
#   LOAD_CPUS   CPUs of the load (default: the others this shell may use). They may overlap
#               BENCH_CPUS: the load then competes with the bench for the same CPUs.
#   LOAD        stress (stress-ng --cpu, the default where it is installed) or build (a parallel
#               build of a copy of PROJECT_DIR, over and over)
#   REPS        repetitions per row (default 5), IMPLS as run.sh takes it, OUT the results file
#   LOAD=none   the same run on a quiet machine, for the ratios to compare with.
# The load is stopped when the bench ends, also when it fails or is interrupted.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BENCH_DIR=$(cd "${1:?usage: busy_machine.sh BENCH_DIR [PROJECT_DIR]}" && pwd)
PROJECT=$(cd "${2:-$HERE/..}" && pwd)

cpus=$(taskset -pc $$ | sed 's/.*: //')
expand() {  # "0-2,5" -> "0 1 2 5"
  local part out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -r -a ALL <<<"$(expand "$cpus")"
if [ -z "${BENCH_CPUS:-}" ]; then
  n=${#ALL[@]}
  BENCH_CPUS=$(IFS=,; echo "${ALL[*]:$((n > 3 ? n - 3 : 0))}")
fi
if [ -z "${LOAD_CPUS:-}" ]; then
  read -r -a B <<<"$(expand "$BENCH_CPUS")"
  rest=()
  for c in "${ALL[@]}"; do [[ " ${B[*]} " == *" $c "* ]] || rest+=("$c"); done
  LOAD_CPUS=$(IFS=,; echo "${rest[*]:-}")
fi
LOAD=${LOAD:-$(command -v stress-ng >/dev/null && echo stress || echo build)}
export REPS=${REPS:-5}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/norv-busy-bench}
mkdir -p "$WORK"
export BENCH_WORK=$WORK
export OUT=${OUT:-$WORK/busy-$(date +%Y%m%d-%H%M%S)-$LOAD.txt}

LOAD_PID=
stop_load() {
  if [ -n "$LOAD_PID" ]; then
    kill -- -"$LOAD_PID" 2>/dev/null || true
    wait "$LOAD_PID" 2>/dev/null || true
    LOAD_PID=
  fi
}
trap stop_load EXIT INT TERM

n_load=$(expand "${LOAD_CPUS:-}" | wc -w)
if [ "$LOAD" != none ] && [ "$n_load" -gt 0 ]; then
  case "$LOAD" in
    stress)
      set -m
      taskset -c "$LOAD_CPUS" stress-ng --cpu "$n_load" --cpu-method matrixprod --quiet \
        >/dev/null 2>&1 &
      LOAD_PID=$!
      set +m
      ;;
    build)
      COPY=$WORK/load-tree
      rm -rf "$COPY" && mkdir -p "$COPY"
      (cd "$PROJECT" && git archive HEAD) | tar -x -C "$COPY"
      set -m
      taskset -c "$LOAD_CPUS" bash -c '
        while :; do
          rm -rf "$1/build" &&
          cmake -S "$1" -B "$1/build" -DNORV_IPC_PYTHON=OFF >/dev/null 2>&1 &&
          cmake --build "$1/build" -j "$2" >/dev/null 2>&1 || sleep 1
        done' load "$COPY" "$n_load" &
      LOAD_PID=$!
      set +m
      ;;
    *) echo "LOAD: stress, build or none" >&2; exit 2 ;;
  esac
  echo "== load: $LOAD on CPUs $LOAD_CPUS"
else
  echo "== no load"
fi
echo "== bench on CPUs $BENCH_CPUS, $REPS repetitions -> $OUT"
taskset -c "$BENCH_CPUS" "$BENCH_DIR/run.sh" "$PROJECT"
stop_load
echo
python3 "$HERE/steadiness.py" "$OUT"
