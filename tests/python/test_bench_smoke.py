"""The benchmark runs end to end at a tiny size, so that it never rots, and its floors and verdicts are
built as documented; nothing here judges speed."""
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

for _name in ("numpy", "pyarrow", "matplotlib"):
    pytest.importorskip(_name, reason="the bench extra is not installed")

import ambrel
import tevra.tevra_native as tn
from ambrel import Type

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"
_spec = importlib.util.spec_from_file_location("bench", BENCH)
bench = sys.modules["bench"] = importlib.util.module_from_spec(_spec)  # its dataclasses look it up there
_spec.loader.exec_module(bench)
AB = BENCH.with_name("ab.py")
# Each table with its rows at --rows 2000.
TABLE_ROWS = {"mixed": 2000, "lineitem": 4000, "wide": 400, "logs": 2000}
CODECS = ("none", "lz4", "zstd")
FLOOR_ORDERS = ("copy-hash", "hash-copy")


def run(command, cwd):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done


def assert_figures(line, samples):
    """A timed line's figures: its samples, their order statistics and the CPU time per call."""
    assert len(line["samples_seconds"]) == line["samples"] == samples
    assert 0 < line["min_seconds"] <= line["q1_seconds"] <= line["median_seconds"] <= line["q3_seconds"] \
        <= line["max_seconds"]
    assert line["min_seconds"] == min(line["samples_seconds"])
    assert line["system_seconds_per_call"] >= 0 and line["user_seconds_per_call"] >= 0


def test_tiny_run_writes_json_and_chart_per_table(tmp_path):
    run([sys.executable, str(BENCH), "--rows", "2000", "--samples", "2", "--min-time", "0",
         "--stream-row-groups", "2", "--out", str(tmp_path)], tmp_path)
    summary = (tmp_path / "summary.txt").read_text()
    assert summary.splitlines()[0].split()[-4:] == list(TABLE_ROWS)

    for table, rows in TABLE_ROWS.items():
        report = json.loads((tmp_path / f"{table}.json").read_text())
        png = (tmp_path / f"{table}.png").read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n")
        assert (tmp_path / f"{table}.txt").read_text().startswith(f"tevra vs Parquet and Arrow IPC, table {table!r}")

        assert report["config"]["table"] == table
        assert report["config"]["rows"] == rows
        lines = {(r["op"], r["codec"], r["contender"]): r for r in report["results"]}
        for codec in CODECS:
            for op in ("write", "read", "read column"):
                assert (op, codec, "tevra-spill") in lines
                assert (op, codec, "tevra-accel") in lines
            assert ("read", codec, "parquet-plain/1t") in lines
            assert ("read", codec, "parquet-default/mt") in lines
            # The spill read's result is its buffers.
            result = next(s for s in report["sizes"]
                          if (s["file"], s["codec"], s["contender"]) == ("read result", codec, "tevra-spill"))
            buffers = result["buffers"]
            assert sum(buffers) == result["bytes"] > 0
            # Each floor is the fastest of its orders: the two plain ones always timed, and into fresh
            # memory the populated ones too exactly where a read populates one of those buffers.
            populates = any(bench.read_populates(n) for n in buffers)
            for memory in ("fresh", "touched"):
                floor = lines[("read", codec, f"floor-{memory}")]
                orders = {contender.split("/")[1]: r for (op, c, contender), r in lines.items()
                          if op == "read" and c == codec and contender.startswith(f"floor-{memory}/")}
                populated = {f"populate+{order}" for order in FLOOR_ORDERS if memory == "fresh" and populates}
                assert set(orders) == set(FLOOR_ORDERS) | populated
                assert floor["median_seconds"] == min(r["median_seconds"] for r in orders.values())
                assert floor["median_seconds"] == orders[floor["order"]]["median_seconds"]
        assert ("metadata", "none", "parquet-default") in lines
        for line in report["results"]:
            assert_figures(line, 2)
        assert report["memory"]["output_bytes"] > 0
        assert len(report["goals"]) == 8
        assert all(isinstance(g["met"], bool) for g in report["goals"])
        # A verdict names the spread lines it rests on, each one of its timed lines.
        assert all(isinstance(g["spread"], list) for g in report["goals"])
        marked = [cells.split()[-4:] for cells in summary.splitlines()[1:9]]
        assert [row[list(TABLE_ROWS).index(table)] for row in marked] == [
            bench.verdict(g["met"], g["spread"]) for g in report["goals"]]


def test_help_needs_neither_the_bench_extra_nor_the_module(tmp_path):
    # -S leaves out site-packages, and with them numpy, pyarrow, matplotlib, xxhash, ambrel and tevra.
    done = run([sys.executable, "-S", str(BENCH), "--help"], tmp_path)
    assert done.stdout.startswith("usage: bench.py") and "--out OUT" in done.stdout


# Where a run writes without --out: bench/results, the committed results, only for the full run (every
# option at its default, however spelt); any other run elsewhere; --out always wins.
OUT_CASES = [
    # arguments                                                                   folder
    ([], bench.COMMITTED_OUT),
    (["--rows", "1000000", "--repeats", "11", "--tables", *bench.TABLE_NAMES], bench.COMMITTED_OUT),
    (["--rows", "200000"], bench.OTHER_OUT),
    (["--tables", "mixed"], bench.OTHER_OUT),
    (["--samples", "3"], bench.OTHER_OUT),
    (["--min-time", "0"], bench.OTHER_OUT),
    (["--zstd-level", "9"], bench.OTHER_OUT),
    (["--codecs", "none", "lz4"], bench.OTHER_OUT),
    (["--ops", "read"], bench.OTHER_OUT),
    (["--lines", "tevra"], bench.OTHER_OUT),
    (["--stream-row-groups", "2"], bench.OTHER_OUT),
    (["--seed", "1"], bench.OTHER_OUT),
    (["--no-chart"], bench.OTHER_OUT),  # the committed charts would go stale
    (["--rows", "2000", "--out", "mine"], Path("mine")),
    (["--out", "mine"], Path("mine")),
]


@pytest.mark.parametrize("argv, folder", OUT_CASES)
def test_only_the_full_run_writes_the_committed_results(argv, folder):
    assert bench.parse_args(argv).out == folder


def test_before_and_after_pools_each_variants_processes_per_setting(tmp_path):
    # Two "variants" of the same build, two processes each, in both settings: every line of each variant
    # pools the samples of its two processes in its setting; the shared setting times Parquet's lines
    # among tevra's; goals whose lines are not timed read "not measured".
    python = sys.executable
    run([python, str(AB), "--variant", f"a={python}", "--variant", f"b={python}", "--flags", "b=-DX",
         "--processes", "2", "--out", str(tmp_path), "--tables", "wide", "--rows", "2000", "--samples", "1",
         "--min-time", "0"], tmp_path)
    for setting in ("alone", "shared"):
        assert sorted(p.name for p in (tmp_path / setting).iterdir()) == ["a-1", "a-2", "b-1", "b-2"]
    timed = {setting: {r["contender"].split("/")[0]
                       for r in json.loads((tmp_path / setting / "a-1" / "wide.json").read_text())["results"]}
             for setting in ("alone", "shared")}
    assert timed["alone"] == {"tevra-spill", "tevra-accel", "floor-fresh", "floor-touched"}
    assert timed["shared"] == timed["alone"] | {"parquet-plain", "parquet-default"}
    run_report = json.loads((tmp_path / "alone" / "a-1" / "wide.json").read_text())
    # Measured: the two floor goals (tevra and the floors timed) and the size goal (sizes always are).
    assert [g["met"] is None for g in run_report["goals"]] == [True, False, False, True, True, False, True, True]

    report = json.loads((tmp_path / "ab.json").read_text())
    assert report["variants"]["b"]["flags"] == "-DX"
    for setting, extra in (("alone", ()), ("shared", (("write", "parquet-plain"), ("read", "parquet-plain/1t")))):
        lines = {(r["op"], r["codec"], r["contender"]): r["variants"]
                 for r in report["settings"][setting]["tables"]["wide"]["lines"]}
        for codec in CODECS:
            for op, contender in (("write", "tevra-spill"), ("read", "tevra-accel"), ("read", "floor-fresh"),
                                  ("read", "floor-touched/hash-copy"), *extra):
                for name in ("a", "b"):
                    assert lines[(op, codec, contender)][name]["samples"] == 2
    text = (tmp_path / "ab.txt").read_text()
    assert text.startswith("before and after")
    assert "write zstd tevra-spill / parquet-plain: a " in text


KIB = 1 << 10
MIB = 1 << 20


def test_result_buffers_are_the_reads_own():
    # 40,000 rows: an int64 column with nulls (its validity, then 320,000 bytes of values, above the
    # 256 KiB from which a read populates), an int32 one (160,000 bytes, below it) and a dictionary of
    # three short strings (one block of header and three slots, inline payloads, no arena; then its
    # 4-byte selection codes).
    rows = 40_000
    morsel = ambrel.Morsel({
        "big": ambrel.vector([None if i % 7 == 0 else i for i in range(rows)], Type.INT64),
        "small": ambrel.vector(list(range(rows)), Type.INT32),
        "tag": ambrel.vector([("red", "green", "blue")[i % 3] for i in range(rows)], Type.STRING_60,
                             selection="dict"),
    })
    image = tn.write_morsel(morsel, read_acceleration=False, codec="none")
    buffers = bench.result_buffers(tn.read_morsel(image, 0))
    assert buffers == [rows // 8, 8 * rows, 4 * rows, 56 + 3 * 16, 4 * rows]

    floors = bench.floors(image, buffers)
    assert set(floors) == {f"floor-{memory}/{order}" for memory in ("fresh", "touched")
                           for order in FLOOR_ORDERS} | {f"floor-fresh/populate+{order}" for order in FLOOR_ORDERS}
    for name, floor in floors.items():
        assert floor.populated() == ([8 * rows] if "populate+" in name else [])
    # The touched floor's buffers are consecutive parts of one: the stored bytes, then the filler.
    touched = floors["floor-touched/hash-copy"]
    copied = min(len(image), sum(buffers))
    assert bytes(touched.touched[:copied]) == image[:copied]


# Buffers of the sizes given, the buffers a read populates among them (the populated orders are timed
# exactly when there is one); the whole result's size would decide otherwise.
POPULATED_CASES = [
    # buffers                   populated
    ([MIB] * 5, [MIB] * 5),     # 5 MiB in all, each a size a read populates
    ([200 * KIB] * 2, []),      # 400 KiB in all, each below the size a read populates
    ([4 * MIB + 8, 8 * KIB], [4 * MIB + 8]),  # one populated, one below the size
    ([256 * KIB, 4 * MIB - 8, 8], [256 * KIB, 4 * MIB - 8]),
]


@pytest.mark.parametrize("buffers, populated", POPULATED_CASES)
def test_fresh_floor_populates_what_a_read_would(buffers, populated):
    image = bytes(range(256)) * 1024  # 256 KiB: a copy and a hash over several buffers and the filler
    floors = bench.floors(image, buffers)  # each floor is run once and checked against the image's hash
    orders = {name.split("/")[1] for name in floors if name.startswith("floor-fresh/")}
    assert orders == set(FLOOR_ORDERS) | ({f"populate+{o}" for o in FLOOR_ORDERS} if populated else set())
    for name, floor in floors.items():
        assert floor.populated() == (populated if "populate+" in name else [])


def line(op, codec, contender, median_ms, iqr_ms, **more):
    """A result line with the figures the verdicts read."""
    median, iqr = median_ms / 1e3, iqr_ms / 1e3
    return {"op": op, "codec": codec, "contender": contender, "median_seconds": median,
            "q1_seconds": median - iqr / 2, "q3_seconds": median + iqr / 2, **more}


# The floor goal into fresh memory (read within 2x of the floor) from the tevra read's and the floor's
# median and interquartile range, in ms: the verdict, and the lines named as spread.
FLOOR_GOAL_CASES = [
    # tevra (median, iqr)  floor (median, iqr)  verdict    spread lines
    ((100, 10), (80, 5), "met", []),
    ((100, 10), (60, 100), "met?", ["floor-fresh (hash-copy) read none: median 60 ms, iqr 100 ms"]),
    ((500, 250), (400, 10), "met", []),  # an iqr of half the median is not spread
    ((300, 10), (100, 10), "MISSED", []),
    ((300, 200), (100, 10), "MISSED?", ["tevra-spill read none: median 300 ms, iqr 200 ms"]),
]


@pytest.mark.parametrize("tevra, floor, shown, spread", FLOOR_GOAL_CASES)
def test_floor_verdict_names_the_spread_lines_it_rests_on(tevra, floor, shown, spread):
    results = [line("read", "none", "tevra-spill", *tevra),
               line("read", "none", "floor-fresh", *floor, order="hash-copy")]
    goal = next(g for g in bench.goals(bench.comparisons(results, []), results, None) if "fresh" in g["goal"])
    assert (bench.verdict(goal["met"], goal["spread"]), goal["spread"]) == (shown, spread)


# The spill write goal (>= 1.5x faster than Parquet, every codec): per codec, tevra's and Parquet's
# median and iqr. A miss stands when one missing codec is steady; a pass rests on every codec.
WRITE_GOAL_CASES = [
    # per codec (tevra, parquet)                                  verdict    codecs named
    ({"none": ((300, 10), (300, 10)), "lz4": ((300, 200), (300, 10)), "zstd": ((10, 1), (30, 1))},
     "MISSED", []),
    ({"none": ((300, 200), (300, 10)), "lz4": ((10, 1), (30, 1)), "zstd": ((10, 1), (30, 1))},
     "MISSED?", ["none"]),
    ({"none": ((10, 1), (30, 1)), "lz4": ((10, 1), (30, 20)), "zstd": ((10, 1), (30, 1))},
     "met?", ["lz4"]),
]


@pytest.mark.parametrize("codecs, shown, named", WRITE_GOAL_CASES)
def test_missed_verdict_is_marked_only_when_every_miss_is_spread(codecs, shown, named):
    results = [r for codec, (ours, peer) in codecs.items()
               for r in (line("write", codec, "tevra-spill", *ours), line("write", codec, "parquet-plain", *peer))]
    goal = next(g for g in bench.goals(bench.comparisons(results, []), results, None)
                if g["goal"].startswith("write, spill posture"))
    assert bench.verdict(goal["met"], goal["spread"]) == shown
    assert [text.split()[2].rstrip(":") for text in goal["spread"]] == named

    summary = bench.summary_text({"t": bench.goals(bench.comparisons(results, []), results, None)}, 3)
    assert (bench.SPREAD_LEGEND in summary) == bool(named)
    assert all(text in summary for text in goal["spread"])
