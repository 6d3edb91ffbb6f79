#!/usr/bin/env python3
"""Before and after: bench.py's lines in builds that differ, each figure a median, in two settings.

scripts/bench-ab builds the variants (the same sources compiled with and
without the populating of fresh buffers, or with other defines, each
installed into a virtual environment of its own) and runs this with each
variant's Python. It runs bench.py once per setting, variant and process,
--processes times, in the order A B C, then C B A, and so on: a drift of the
machine in the meantime then falls on every variant alike, and no variant
always runs first or always follows the same one.

The settings differ in what else the process does between tevra's samples:

- alone: only tevra's lines and the floors are timed, so tevra's own
  allocations are all the process makes;
- shared: Parquet's lines (pyarrow, its own allocator, threaded reads) are
  timed in the same rounds, their calls shuffled among tevra's, as in a
  program that uses tevra beside another library.

Each line's samples are pooled over a variant's processes in one setting: its
median, interquartile range and system time per call are those of all its
samples, so that the differences between processes count in the spread as
the differences between samples do. The floors are pooled per order and then
the fastest order by median is taken, as bench.py takes it per process.

Writes each process's output to OUT/SETTING/VARIANT-K/ (bench.py's
TABLE.json and TABLE.txt), and OUT/ab.txt (also printed) and OUT/ab.json: per
setting, table and line, each variant's median, interquartile range, fastest
sample and system time per call, and its median over the first variant's;
in the shared setting also tevra's spill lines over Parquet's plain ones.
Options that this script does not know go to bench.py (after the defaults
below).
"""
from __future__ import annotations

import argparse
import datetime
import json
import subprocess
import sys
import time
from pathlib import Path

from bench import SPREAD_SHARE

BENCH = Path(__file__).resolve().parent / "bench.py"
# What a variant changes is how fresh memory is readied, which tevra's reads and writes pay and the
# floors do not (their code is the same in every variant: they show the machine's drift between
# processes). Arrow IPC is left out to save the time, and Parquet where tevra is timed alone.
DEFAULT_BENCH_ARGS = ["--ops", "write", "read", "--samples", "5", "--no-chart"]
SETTINGS = {"alone": ["--lines", "tevra", "floor"], "shared": ["--lines", "tevra", "floor", "parquet"]}
# tevra's lines set against the peer's in the shared setting: (op, tevra's line, Parquet's line).
AGAINST_PEER = (("write", "tevra-spill", "parquet-plain"), ("read", "tevra-spill", "parquet-plain/1t"),
                ("read", "tevra-accel", "parquet-default/1t"))
FLOOR_MEMORY = ("fresh", "touched")


def figures(samples, calls, totals):
    """A line's figures from its pooled samples (seconds per call) and what was counted over them (CPU
    seconds, faults: bench.py's X_per_call figures, here as totals)."""
    import numpy as np

    q1, median, q3 = (float(q) for q in np.percentile(samples, [25, 50, 75]))
    out = {"median_seconds": median, "q1_seconds": q1, "q3_seconds": q3, "min_seconds": min(samples),
           "max_seconds": max(samples), "samples": len(samples), "calls": calls}
    for name, total in totals.items():
        out[f"{name}_per_call"] = None if total is None else total / calls
    return out


def pool(run_dirs):
    """{table: {"rows", "lines": {(op, codec, contender): figures}}} over the bench.py outputs of one
    variant, floors as the fastest order by pooled median."""
    raw = {}
    for folder in run_dirs:
        for path in sorted(folder.glob("*.json")):
            report = json.loads(path.read_text())
            table = raw.setdefault(report["config"]["table"], {"rows": report["config"]["rows"], "lines": {}})
            for r in report["results"]:
                if "order" in r:  # a floor taken per process; pooled below from its orders instead
                    continue
                line = table["lines"].setdefault((r["op"], r["codec"], r["contender"]),
                                                 {"samples": [], "calls": 0, "totals": {}})
                calls = r["calls_per_sample"] * r["samples"]
                line["samples"] += r["samples_seconds"]
                line["calls"] += calls
                for key, value in r.items():
                    if not key.endswith("_per_call"):
                        continue
                    name = key[:-len("_per_call")]
                    total = line["totals"].get(name, 0)
                    # A count a process could not read leaves the pooled one unknown.
                    line["totals"][name] = None if value is None or total is None else total + value * calls
    out = {}
    for name, table in raw.items():
        lines = {key: figures(**line) for key, line in table["lines"].items()}
        for (op, codec, contender) in list(lines):
            if not contender.startswith("floor-") or "/" not in contender:
                continue
            memory, order = contender[len("floor-"):].split("/")
            key = (op, codec, f"floor-{memory}")
            best = lines.get(key)
            if best is None or lines[(op, codec, contender)]["median_seconds"] < best["median_seconds"]:
                lines[key] = {**lines[(op, codec, contender)], "order": order}
        out[name] = {"rows": table["rows"], "lines": lines}
    return out


def _ms(seconds):
    ms = seconds * 1e3
    return f"{ms:.0f}" if abs(ms) >= 1000 else f"{ms:.4g}" if abs(ms) >= 0.01 else f"{ms:.2g}"


OPS_ORDER = {"write": 0, "read": 1, "read column": 2, "metadata": 3}
CODECS_ORDER = {"none": 0, "lz4": 1, "zstd": 2}


def _spread(f):
    return f["q3_seconds"] - f["q1_seconds"] > SPREAD_SHARE * f["median_seconds"]


def report_text(variants, pooled, processes):
    """pooled: {setting: {variant: pool(...)}}."""
    names = list(variants)
    first = names[0]
    lines = [f"before and after: {processes} process(es) per setting and variant, run in turn; per line and "
             "variant the median ms per call of the pooled samples, their interquartile range (iqr) and the "
             f"process's system CPU time per call (sys); x: the median over {first!r}'s; * after the iqr: a "
             f"spread line (iqr above {SPREAD_SHARE:g} of the median)", ""]
    for name in names:
        lines.append(f"  {name}: {variants[name]['flags'] or '(no defines)'}")
    lines.append("")
    cell = 8 + 9 + 8  # median, iqr and its mark, sys; the others add the ratio x
    for setting, by_variant in pooled.items():
        tables = list(dict.fromkeys(t for name in names for t in by_variant[name]))
        for table in tables:
            rows = next(by_variant[n][table]["rows"] for n in names if table in by_variant[n])
            lines.append(f"setting {setting!r}, table {table!r}, {rows:,} rows")
            header = f"  {'line':<36}" + "".join(f"{n:>{cell if i == 0 else cell + 7}}"
                                                 for i, n in enumerate(names))
            lines.append(header)
            lines.append(" " * 38 + "".join(f"{'median':>8}{'iqr':>9}{'sys':>8}" + ("" if i == 0 else f"{'x':>7}")
                                            for i, _ in enumerate(names)))
            table_lines = {n: by_variant[n].get(table, {"lines": {}})["lines"] for n in names}
            keys = sorted({k for n in names for k in table_lines[n]},
                          key=lambda k: (OPS_ORDER.get(k[0], 9), CODECS_ORDER.get(k[1], 9),
                                         k[2].startswith("floor-"), k[2]))
            for key in keys:
                op, codec, contender = key
                if contender.startswith("floor-") and "/" in contender:
                    continue
                base = table_lines[first].get(key)
                text = f"  {op + ' ' + codec + ' ' + contender:<36}"
                for i, name in enumerate(names):
                    f = table_lines[name].get(key)
                    if f is None:
                        text += f"{'-':>{cell if i == 0 else cell + 7}}"
                        continue
                    mark = "*" if _spread(f) else " "
                    text += (f"{_ms(f['median_seconds']):>8}{_ms(f['q3_seconds'] - f['q1_seconds']):>8}{mark}"
                             f"{_ms(f['system_seconds_per_call']):>8}")
                    if i > 0:
                        text += f"{f['median_seconds'] / base['median_seconds']:7.2f}" if base else f"{'-':>7}"
                orders = [table_lines[n][key].get("order") for n in names if key in table_lines[n]]
                if any(orders):
                    text += "   order: " + "/".join(o or "-" for o in orders)
                lines.append(text)
            against = []
            for codec in CODECS_ORDER:
                for op, ours, peer in AGAINST_PEER:
                    cells = []
                    for name in names:
                        a, b = (table_lines[name].get((op, codec, c)) for c in (ours, peer))
                        if a is None or b is None:
                            break
                        mark = "*" if _spread(a) or _spread(b) else ""
                        cells.append(f"{name} {a['median_seconds'] / b['median_seconds']:.2f}{mark}")
                    else:
                        against.append(f"  {op} {codec} {ours} / {peer}: " + ", ".join(cells))
            if against:
                lines.append("  tevra over the peer, by median (* a spread line among the two):")
                lines.extend(against)
            lines.append("")
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--variant", action="append", required=True, metavar="NAME=PYTHON",
                        help="a build to time, by name, and its Python; the first is the one the others are "
                             "set against")
    parser.add_argument("--flags", action="append", default=[], metavar="NAME=FLAGS",
                        help="the compiler flags a variant was built with (only reported)")
    parser.add_argument("--processes", type=int, default=3,
                        help="bench.py processes per setting and variant (default 3)")
    parser.add_argument("--settings", nargs="+", choices=list(SETTINGS), default=list(SETTINGS),
                        help="alone: tevra's lines and the floors; shared: Parquet's lines timed among them "
                             "(default: both)")
    parser.add_argument("--out", type=Path,
                        help="folder of the outputs (default build/ab/runs/DATE-TIME under the project)")
    args, bench_args = parser.parse_known_args(argv)
    if args.processes < 1:
        parser.error("--processes must be at least 1")
    variants = {}
    for spec in args.variant:
        name, _, python = spec.partition("=")
        if not name or not python or name in variants or "/" in name:
            parser.error(f"--variant takes NAME=PYTHON, names unique and without '/': {spec!r}")
        variants[name] = {"python": python, "flags": ""}
    for spec in args.flags:
        name, _, flags = spec.partition("=")
        if name not in variants:
            parser.error(f"--flags names no variant: {spec!r}")
        variants[name]["flags"] = flags
    out = args.out or (BENCH.parents[1] / "build" / "ab" / "runs"
                       / datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    out.mkdir(parents=True, exist_ok=True)
    runs = {setting: {name: [] for name in variants} for setting in args.settings}
    started = time.perf_counter()
    for k in range(args.processes):
        for setting in args.settings:
            order = list(variants) if k % 2 == 0 else list(reversed(variants))
            for name in order:
                folder = out / setting / f"{name}-{k + 1}"
                print(f"ab: {setting}, {name}, process {k + 1} of {args.processes} "
                      f"({time.perf_counter() - started:.0f} s)", file=sys.stderr, flush=True)
                command = DEFAULT_BENCH_ARGS + SETTINGS[setting] + bench_args
                subprocess.run([variants[name]["python"], str(BENCH), *command, "--out", str(folder)],
                               check=True, stdout=subprocess.DEVNULL)
                runs[setting][name].append(folder)

    pooled = {setting: {name: pool(folders) for name, folders in by_variant.items()}
              for setting, by_variant in runs.items()}
    text = report_text(variants, pooled, args.processes)
    print(text)
    (out / "ab.txt").write_text(text)

    def tables_of(by_variant):
        return {table: {"rows": next(by_variant[n][table]["rows"] for n in variants if table in by_variant[n]),
                        "lines": [{"op": op, "codec": codec, "contender": contender,
                                   "variants": {n: by_variant[n][table]["lines"].get((op, codec, contender))
                                                for n in variants}}
                                  for (op, codec, contender) in dict.fromkeys(
                                      k for n in variants for k in by_variant[n].get(table, {"lines": {}})["lines"])]}
                for table in dict.fromkeys(t for n in variants for t in by_variant[n])}

    report = {"variants": variants, "processes": args.processes, "bench_args": DEFAULT_BENCH_ARGS + bench_args,
              "settings": {setting: {"lines": SETTINGS[setting], "tables": tables_of(by_variant)}
                           for setting, by_variant in pooled.items()}}
    (out / "ab.json").write_text(json.dumps(report, indent=2) + "\n")
    print(f"wrote ab.txt and ab.json in {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
