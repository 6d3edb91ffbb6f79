"""Loops of successful and failing calls leak neither references nor memory:
the reference counts of the arguments, the interpreter's allocated blocks and
the C heap in use (glibc's mallinfo2) are the same before and after."""
import ctypes
import gc
import sys

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type
from support import sample_morsel


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


MORSEL = sample_morsel(rows=50)
OTHER = Morsel({"x": ambrel.vector([1], Type.INT8)})
COLUMNS = ["tag", "id"]
BAD_COLUMNS = ["id", "zz"]
FIELD_IDS = [1, 2, 3]
BLOOM = ["tag"]
FILE = native.write_morsel(MORSEL, read_acceleration=True, bloom_columns=BLOOM, codec="lz4")
DAMAGED = bytearray(FILE)
DAMAGED[-30] ^= 1  # inside the file footer
TAIL = FILE[-24:]

# the objects whose reference counts must not move
ARGUMENTS = [FILE, MORSEL, OTHER, COLUMNS, BAD_COLUMNS, FIELD_IDS, BLOOM, DAMAGED, TAIL] + COLUMNS + BLOOM


def written_to(path):
    writer = native.TevraWriter(codec="zstd", zstd_level=1)
    writer.add_row_group(MORSEL)
    return writer.write_to(path)


def streamed():
    writer = native.TevraWriter(read_acceleration=True, field_ids=FIELD_IDS, writer_tag="t")
    writer.add_row_group(MORSEL)
    writer.add_row_group(MORSEL)
    return writer.finish()


def failed_deliveries(path):
    writer = native.TevraWriter()
    writer.finish()  # no row groups


def refused_row_group():
    writer = native.TevraWriter()
    writer.add_row_group(MORSEL)
    writer.add_row_group(OTHER)  # another schema


def lost_disk_write(missing):
    writer = native.TevraWriter()
    writer.add_row_group(MORSEL)
    try:
        writer.write_to(missing)
    except native.TevraError:
        pass
    writer.write_to("\0")


# name, the call (given a scratch directory)
CALLS = [
    ("probe_version", lambda d: native.probe_version(FILE)),
    ("footer_extent", lambda d: native.footer_extent(TAIL, len(FILE))),
    ("read_metadata", lambda d: native.read_metadata(FILE)),
    ("read_row_group_metadata", lambda d: native.read_row_group_metadata(FILE, 0)),
    ("read_morsel", lambda d: native.read_morsel(FILE, 0, COLUMNS)),
    ("write_morsel", lambda d: native.write_morsel(MORSEL, read_acceleration=True, bloom_columns=BLOOM,
                                                   field_ids=FIELD_IDS, writer_tag="x")),
    ("TevraWriter", lambda d: streamed()),
    ("write_to", lambda d: written_to(str(d / "f.tevra"))),
    # failures
    ("empty buffer", lambda d: native.read_morsel(b"", 0, COLUMNS)),
    ("damaged footer", lambda d: native.read_metadata(DAMAGED)),
    ("missing column", lambda d: native.read_morsel(FILE, 0, BAD_COLUMNS)),
    ("column without encode", lambda d: native.read_morsel(FILE, 0, [1])),
    ("no such row group", lambda d: native.read_morsel(FILE, 9)),
    ("row group overflow", lambda d: native.read_row_group_metadata(FILE, -1)),
    ("None buffer", lambda d: native.footer_extent(None, 5)),
    ("argument count", lambda d: native.read_morsel(FILE)),
    ("unknown codec", lambda d: native.write_morsel(MORSEL, codec="gzip")),
    ("refused posture", lambda d: native.write_morsel(MORSEL, codec="zstd")),
    ("refused field ids", lambda d: native.write_morsel(MORSEL, field_ids=[1])),
    ("bad field id", lambda d: native.write_morsel(MORSEL, field_ids=[1, -1])),
    ("not a morsel", lambda d: native.write_morsel(None)),
    ("refused constructor", lambda d: native.TevraWriter(zstd_level=3)),
    ("finish without row groups", failed_deliveries),
    ("divergent row group", lambda d: refused_row_group()),
    ("failed disk write", lambda d: lost_disk_write(str(d / "missing" / "f.tevra"))),
    ("migrate", lambda d: native.migrate(FILE)),
]

WARM_UP = 20
ITERATIONS = 400


def run(call, directory, times):
    for _ in range(times):
        try:
            call(directory)
        except (native.TevraError, TypeError, ValueError, AttributeError, OverflowError):
            pass


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_no_leaks(name, call, tmp_path):
    run(call, tmp_path, WARM_UP)
    gc.collect()
    references = [sys.getrefcount(a) for a in ARGUMENTS]
    blocks = sys.getallocatedblocks()
    heap = heap_in_use()
    run(call, tmp_path, ITERATIONS)
    gc.collect()
    assert [sys.getrefcount(a) for a in ARGUMENTS] == references
    # a leak of one object or one small buffer per call would show as
    # ITERATIONS blocks or more
    assert sys.getallocatedblocks() - blocks < ITERATIONS // 4
    assert heap_in_use() - heap < 64 * 1024
