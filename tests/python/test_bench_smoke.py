"""The benchmark runs end to end at a tiny size, so that it never rots; nothing here judges speed."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

for _name in ("numpy", "pyarrow", "matplotlib"):
    pytest.importorskip(_name, reason="the bench extra is not installed")

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"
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
            # Each floor is the fastest of its orders: the two plain ones always timed, and into fresh
            # memory the populated ones too where a read populates a result of that size.
            for memory in ("fresh", "touched"):
                floor = lines[("read", codec, f"floor-{memory}")]
                orders = {contender.split("/")[1]: r for (op, c, contender), r in lines.items()
                          if op == "read" and c == codec and contender.startswith(f"floor-{memory}/")}
                populated = {f"populate+{order}" for order in FLOOR_ORDERS} if memory == "fresh" else set()
                assert set(FLOOR_ORDERS) <= set(orders) <= set(FLOOR_ORDERS) | populated
                assert floor["median_seconds"] == min(r["median_seconds"] for r in orders.values())
                assert floor["median_seconds"] == orders[floor["order"]]["median_seconds"]
            sizes = {(s["file"], s["contender"]): s["bytes"] for s in report["sizes"] if s["codec"] == codec}
            assert sizes[("read result", "tevra-spill")] > 0
        assert ("metadata", "none", "parquet-default") in lines
        for line in report["results"]:
            assert_figures(line, 2)
        assert report["memory"]["output_bytes"] > 0
        assert len(report["goals"]) == 8
        assert all(isinstance(g["met"], bool) for g in report["goals"])


def test_before_and_after_pools_each_variants_processes(tmp_path):
    # Two "variants" of the same build, two processes each: every line of each variant pools the
    # samples of its two processes; goals whose lines are not timed read "not measured".
    python = sys.executable
    run([python, str(AB), "--variant", f"a={python}", "--variant", f"b={python}", "--flags", "b=-DX",
         "--processes", "2", "--out", str(tmp_path), "--tables", "wide", "--rows", "2000", "--samples", "1",
         "--min-time", "0"], tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_dir()) == ["a-1", "a-2", "b-1", "b-2"]
    run_report = json.loads((tmp_path / "a-1" / "wide.json").read_text())
    assert {r["contender"].split("/")[0] for r in run_report["results"]} == {
        "tevra-spill", "tevra-accel", "floor-fresh", "floor-touched"}
    # Measured: the two floor goals (tevra and the floors timed) and the size goal (sizes always are).
    assert [g["met"] is None for g in run_report["goals"]] == [True, False, False, True, True, False, True, True]

    report = json.loads((tmp_path / "ab.json").read_text())
    assert report["variants"]["b"]["flags"] == "-DX"
    lines = {(r["op"], r["codec"], r["contender"]): r["variants"] for r in report["tables"]["wide"]["lines"]}
    for codec in CODECS:
        for op, contender in (("write", "tevra-spill"), ("read", "tevra-accel"), ("read", "floor-fresh"),
                              ("read", "floor-touched/hash-copy")):
            for name in ("a", "b"):
                assert lines[(op, codec, contender)][name]["samples"] == 2
    assert (tmp_path / "ab.txt").read_text().startswith("before and after")
