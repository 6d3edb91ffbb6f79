"""The benchmark runs end to end at a tiny size, so that it never rots; nothing here judges speed."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

for _name in ("numpy", "pyarrow", "matplotlib"):
    pytest.importorskip(_name, reason="the bench extra is not installed")

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"
# Each table with its rows at --rows 2000.
TABLE_ROWS = {"mixed": 2000, "lineitem": 4000, "wide": 400, "logs": 2000}


def test_tiny_run_writes_json_and_chart_per_table(tmp_path):
    done = subprocess.run(
        [sys.executable, str(BENCH), "--rows", "2000", "--repeats", "1", "--min-time", "0",
         "--stream-row-groups", "2", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    summary = (tmp_path / "summary.txt").read_text()
    assert summary.splitlines()[0].split()[-4:] == list(TABLE_ROWS)

    for table, rows in TABLE_ROWS.items():
        report = json.loads((tmp_path / f"{table}.json").read_text())
        png = (tmp_path / f"{table}.png").read_bytes()
        assert png.startswith(b"\x89PNG\r\n\x1a\n")
        assert (tmp_path / f"{table}.txt").read_text().startswith(f"tevra vs Parquet and Arrow IPC, table {table!r}")

        assert report["config"]["table"] == table
        assert report["config"]["rows"] == rows
        timed = {(r["op"], r["codec"], r["contender"]) for r in report["results"]}
        for codec in ("none", "lz4", "zstd"):
            for op in ("write", "read", "read column"):
                assert (op, codec, "tevra-spill") in timed
                assert (op, codec, "tevra-accel") in timed
            assert ("read", codec, "parquet-plain/1t") in timed
            assert ("read", codec, "parquet-default/mt") in timed
            assert ("read", codec, "floor-fresh") in timed
            assert ("read", codec, "floor-touched") in timed
        assert ("metadata", "none", "parquet-default") in timed
        assert all(r["seconds"] > 0 for r in report["results"])
        assert report["memory"]["output_bytes"] > 0
        assert len(report["goals"]) == 8
        assert all(isinstance(g["met"], bool) for g in report["goals"])
