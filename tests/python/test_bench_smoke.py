"""The benchmark runs end to end at a tiny size, so that it never rots; nothing here judges speed."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

for _name in ("numpy", "pyarrow", "matplotlib"):
    pytest.importorskip(_name, reason="the bench extra is not installed")

BENCH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"


def test_tiny_run_writes_json_and_chart(tmp_path):
    done = subprocess.run(
        [sys.executable, str(BENCH), "--rows", "2000", "--repeats", "1", "--min-time", "0",
         "--stream-row-groups", "2", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    report = json.loads((tmp_path / "bench.json").read_text())
    png = (tmp_path / "bench.png").read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")

    assert report["config"]["rows"] == 2000
    timed = {(r["op"], r["codec"], r["contender"]) for r in report["results"]}
    for codec in ("none", "lz4", "zstd"):
        for op in ("write", "read", "read column"):
            assert (op, codec, "tevra-spill") in timed
            assert (op, codec, "tevra-accel") in timed
        assert ("read", codec, "parquet-plain/1t") in timed
        assert ("read", codec, "parquet-default/mt") in timed
        assert ("read", codec, "floor") in timed
    assert ("metadata", "none", "parquet-default") in timed
    assert all(r["seconds"] > 0 for r in report["results"])
    assert report["memory"]["output_bytes"] > 0
    assert len(report["goals"]) == 7
    assert all(isinstance(g["met"], bool) for g in report["goals"])
