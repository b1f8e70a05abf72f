#!/usr/bin/env python3
"""Steadiness of a run.sh results file: for every row (workload, size and options, impl), the
worst repetition against the row's median (throughput: lowest rate / median rate; ping-pong:
median round trip / slowest repetition's round trip; 1.0 = steady), flagged below 0.7, and the
row's median against rawtcp's (throughput: impl / rawtcp; ping-pong: rawtcp / impl, so that
higher is better in both).

    steadiness.py RESULTS [QUIET_RESULTS]
With a second file (the same rows on a quiet machine), each ratio against rawtcp is also given
as a share of the quiet one, flagged below 0.8.
"""
import statistics
import sys
from collections import OrderedDict


def parse(path):
    rows = OrderedDict()
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            kv = dict(tok.split("=", 1) for tok in line.split() if "=" in tok)
            if kv.get("status") not in ("ok", "timeout"):
                continue
            opts = "".join("/%s%s" % (k, kv[k]) for k in ("batch", "idle", "queue", "busypoll")
                           if k in kv) + ("/sec" if "secure" in kv else "")
            key = (kv.get("workload", "?"), kv.get("size", "?") + opts)
            pingpong = kv.get("workload") == "pingpong"
            value = float(kv["rtt_median_us" if pingpong else "msgs_per_s"])
            rows.setdefault(key, OrderedDict()).setdefault(kv.get("impl", "?"), []).append(value)
    return rows


def better(workload, a, b):
    """a against b, higher is better."""
    return b / a if workload == "pingpong" else a / b


def ratios(rows):
    out = {}
    for (wl, size), impls in rows.items():
        raw = impls.get("rawtcp")
        for impl, values in impls.items():
            if raw and impl != "rawtcp":
                out[(wl, size, impl)] = better(wl, statistics.median(values),
                                               statistics.median(raw))
    return out


def main(path, quiet_path=None):
    rows = parse(path)
    against = ratios(rows)
    quiet = ratios(parse(quiet_path)) if quiet_path else {}
    print("%-10s %-18s %-8s %5s %12s %8s %10s %10s" % (
        "workload", "size", "impl", "reps", "median", "worst/med", "xrawtcp", "of quiet"))
    for (wl, size), impls in rows.items():
        for impl, values in impls.items():
            med = statistics.median(values)
            worst = max(values) if wl == "pingpong" else min(values)
            steady = better(wl, worst, med)
            ratio = against.get((wl, size, impl))
            share = ratio / quiet[(wl, size, impl)] if ratio and (wl, size, impl) in quiet else None
            print("%-10s %-18s %-8s %5d %12.4g %7.2f%s %10s %9s%s" % (
                wl, size, impl, len(values), med, steady, "!" if steady < 0.7 else " ",
                "%.2f" % ratio if ratio else "-",
                "%.2f" % share if share else "-", "!" if share and share < 0.8 else ""))


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
