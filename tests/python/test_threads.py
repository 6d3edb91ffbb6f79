"""Threads: which calls give up the interpreter lock, and reads and writes
running in several threads at once giving the same results as one at a
time."""
import contextlib
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type

# A wide file of many row groups: its file footer, which every read checks and
# parses again, is large enough that each read takes a while.
WIDE = Morsel({"c%d" % i: ambrel.vector([i, None, i + 1], Type.INT64) for i in range(200)})
LONG = Morsel({"v": ambrel.vector([i % 1000 for i in range(200000)], Type.INT64)})


@pytest.fixture(scope="module")
def wide_file():
    writer = native.TevraWriter(read_acceleration=True)
    for _ in range(100):
        writer.add_row_group(WIDE)
    return writer.finish()


class Ticker:
    """Counts in a thread of its own. With the switch interval raised out of
    reach, the thread runs only when another thread gives the lock up of its
    own accord, so a count that moves across a call proves that the call
    released the lock, and one that stays proves that it did not."""

    def __init__(self):
        self.count = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop:
            self.count += 1
            time.sleep(0)  # gives the lock back at once

    def moved_during(self, call, attempts=20):
        for _ in range(attempts):
            before = self.count
            call()
            if self.count != before:
                return True
        return False


@contextlib.contextmanager
def ticking():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    ticker = Ticker()
    ticker.thread.start()
    try:
        yield ticker
    finally:
        ticker.stop = True
        ticker.thread.join()
        sys.setswitchinterval(interval)


def released_calls(image, tmp_path):
    writer = native.TevraWriter(read_acceleration=True)
    writers = iter([writer])
    paths = iter(tmp_path / f"{i}.tevra" for i in range(1000))

    def write_to():
        w = native.TevraWriter()
        w.add_row_group(LONG)
        w.write_to(str(next(paths)))

    def finish():
        w = native.TevraWriter()
        w.add_row_group(LONG)
        w.finish()

    return [
        ("read_metadata", lambda: native.read_metadata(image)),
        ("read_row_group_metadata", lambda: native.read_row_group_metadata(image, 7)),
        ("read_morsel", lambda: native.read_morsel(image, 7)),
        ("write_morsel", lambda: native.write_morsel(LONG, read_acceleration=True)),
        ("add_row_group", lambda: next(writers, writer).add_row_group(LONG)),
        ("finish", finish),
        ("write_to", write_to),
    ]


def test_which_calls_release_the_lock(wide_file, tmp_path):
    held = [
        ("probe_version", lambda: native.probe_version(wide_file)),
        ("footer_extent", lambda: native.footer_extent(wide_file[-24:], len(wide_file))),
        ("TevraWriter", lambda: native.TevraWriter(codec="lz4")),
        ("row_group_count", lambda: native.TevraWriter().row_group_count),
    ]
    with ticking() as ticker:
        for name, call in held:
            assert not ticker.moved_during(lambda: [call() for _ in range(200)], attempts=1), name
        for name, call in released_calls(wide_file, tmp_path):
            assert ticker.moved_during(call), name


def test_concurrent_reads_agree(wide_file):
    groups = list(range(100)) * 2
    expected_metadata = native.read_metadata(wide_file)
    expected = {g: native.read_morsel(wide_file, g).to_pydict() for g in (0, 50, 99)}
    expected_footers = {g: native.read_row_group_metadata(wide_file, g) for g in (0, 50, 99)}

    def read(group):
        morsel = native.read_morsel(wide_file, group, ["c0", "c199", "c7"])
        return group, morsel.to_pydict(), native.read_row_group_metadata(wide_file, group)

    with ThreadPoolExecutor(max_workers=8) as pool:
        metadata = list(pool.map(lambda _: native.read_metadata(wide_file), range(16)))
        results = list(pool.map(read, groups))
    assert all(m == expected_metadata for m in metadata)
    for group, values, footer in results:
        assert values == {k: expected[0][k] for k in ("c0", "c199", "c7")}
        if group in expected_footers:
            assert footer == expected_footers[group]


def test_concurrent_writers_agree():
    def build(seed):
        writer = native.TevraWriter(read_acceleration=True, codec="zstd", zstd_level=1)
        for start in range(4):
            writer.add_row_group(Morsel({"v": ambrel.vector(range(start, start + 5000), Type.INT64)}))
        return writer.finish(), native.write_morsel(LONG, codec="lz4")

    first = build(0)
    with ThreadPoolExecutor(max_workers=6) as pool:
        images = list(pool.map(build, range(12)))
    assert all(image == first for image in images)
