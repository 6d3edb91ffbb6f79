#!/usr/bin/env python3
"""tevra against Parquet and Arrow IPC (Feather), from Python, on tables of several shapes.

The tables ("mixed", "lineitem", "wide", "logs"; --tables picks some):

- mixed: a sorted int64 id, a skewed int32 code, a float64 measurement, a
  bool, a short categorical string and a 20-60-byte high-cardinality string,
  three of them with about 5% nulls (--rows rows);
- lineitem: shaped like TPC-H's lineitem, 16 columns: order keys sorted with
  repeats, small-range integers, prices, dates as int32 days, 1-character
  flags, low-cardinality strings and 10-43-byte comments (2 x --rows rows);
- wide: 100 numeric columns (float64, int64, int32), every tenth with about
  5% nulls (--rows / 5 rows);
- logs: a sorted timestamp, a status code and long, high-cardinality log
  lines (about 215 bytes) with 10% nulls (--rows rows).

For each table it times, in one process with the contenders interleaved:

- writing one row group to bytes in memory;
- reading it back whole, and reading one column of it;
- reading the metadata of a file of 100 row groups of the same columns;
- two floors of a whole read: the least an owning read that verifies what it
  reads can do (hash each of the file's stored bytes once with XXH3-64, write
  each byte of the read's result buffers once, buffers of the sizes the read
  allocates), into fresh memory (a new anonymous mapping per buffer, faulted
  in page by page: what a read pays when its buffers are new) and into memory
  touched before (the machine's limit), each the faster of two orders (copy,
  then hash the copy; or hash each chunk, then copy it), and of the same
  orders into fresh memory with the buffers a read populates populated first;

and, in a subprocess, the peak memory of a streamed write (a TevraWriter of
many row groups) against the output size plus one row group.

Every timed line is sampled --samples times; its figure is the median of the
samples, reported with their interquartile range, the fastest sample and the
process's system time per call (user time too, in the JSON). Goals and ratios
are computed from medians; a verdict that rests on a spread line (its
interquartile range above half its median) is marked "?" and names the line.

Pairings: tevra's spill posture against Parquet without statistics and
dictionaries ("parquet-plain"); tevra with read acceleration against Parquet
with its defaults ("parquet-default"); Arrow IPC as a third peer. Every codec
(none, lz4, zstd at one level on all sides). Parquet reads single-threaded
(/1t) and threaded (/mt), reported apart. Every read owns its result: tevra
rebuilds a morsel, Parquet decodes into a Table, and Arrow IPC reads through
a file object (from a memory buffer its uncompressed read would only point
into the input).

Writes, per table, a table of times, sizes and ratios (TABLE.txt, also
printed), TABLE.json and TABLE.png to the output folder, and summary.txt with
every goal per table. The output folder is --out, or by default bench/results
(the committed results) for the full run, every option at its default, and
build/bench-results for any other run.
Tiny mode for CI: --rows 2000 --samples 1 --min-time 0 --out DIR.
--ops and --lines time a part of the lines (scripts/bench-ab uses them);
goals whose lines were not timed read "not measured".
"""
from __future__ import annotations

import argparse
import datetime
import gc
import importlib.metadata
import io
import json
import math
import mmap
import os
import platform
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

TABLE_NAMES = ("mixed", "lineitem", "wide", "logs")
CODECS = ("none", "lz4", "zstd")
OPS = ("write", "read", "read-column", "metadata", "memory")
# Samples per line: an odd count, so that the median is a sample (bench/README.md, "Results", gives the
# full run's length with it).
DEFAULT_SAMPLES = 11
# The committed results, which the READMEs quote: only the full run (every option at its default) writes
# here unless --out says so; any other run writes to OTHER_OUT, so that a short try never overwrites them.
COMMITTED_OUT = Path(__file__).resolve().parent / "results"
OTHER_OUT = Path(__file__).resolve().parents[1] / "build" / "bench-results"
# Options with no bearing on the figures: where they go, and the streamed write's child process.
NOT_RESULTS = ("out", "memory_child")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", nargs="+", choices=TABLE_NAMES, default=list(TABLE_NAMES),
                        help="tables to run (default: all)")
    parser.add_argument("--rows", type=int, default=1_000_000,
                        help="size of the run (default 1,000,000): the rows of 'mixed' and 'logs'; "
                             "'lineitem' has twice as many, 'wide' a fifth")
    parser.add_argument("--samples", "--repeats", type=int, default=DEFAULT_SAMPLES, dest="samples",
                        help=f"samples per line (default {DEFAULT_SAMPLES}); the median is reported, with the "
                             "interquartile range and the fastest sample")
    parser.add_argument("--min-time", type=float, default=0.05,
                        help="seconds a sample lasts at least (short calls are looped)")
    parser.add_argument("--zstd-level", type=int, default=3, help="zstd level on every side")
    parser.add_argument("--codecs", nargs="+", choices=CODECS, default=list(CODECS),
                        help="codecs of the row-group lines (default: all); goals of the rest read 'not measured'")
    parser.add_argument("--stream-row-groups", type=int, default=8,
                        help="row groups of the streamed write whose peak memory is measured")
    parser.add_argument("--ops", nargs="+", choices=OPS, default=list(OPS),
                        help="what to measure (default: all); goals of the rest read 'not measured'")
    parser.add_argument("--lines", nargs="+", metavar="PREFIX",
                        help="time only the contenders whose names start with one of these (e.g. tevra floor); "
                             "default: all")
    parser.add_argument("--no-chart", action="store_true", help="write no TABLE.png")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--out", type=Path,
                        help="folder of each table's TABLE.txt, TABLE.json and TABLE.png, and summary.txt "
                             "(default: bench/results for the full run, every option above at its default; "
                             "build/bench-results for any other)")
    parser.add_argument("--memory-child", choices=TABLE_NAMES, help=argparse.SUPPRESS)
    return parser


def changed_options(args, parser) -> list[str]:
    """The options, as named on the command line, in which args differ from the full run's."""
    return ["--" + dest.replace("_", "-") for dest, value in vars(args).items()
            if dest not in NOT_RESULTS and value != parser.get_default(dest)]


def parse_args(argv=None) -> argparse.Namespace:
    """The command line, checked, with --out defaulted (COMMITTED_OUT or OTHER_OUT) and the options that
    kept it from COMMITTED_OUT in args.changed."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.rows < 1 or args.samples < 1 or args.stream_row_groups < 1:
        parser.error("--rows, --samples and --stream-row-groups must be at least 1")
    if not 1 <= args.zstd_level <= 22:
        parser.error("--zstd-level runs 1 to 22")
    args.changed = changed_options(args, parser)
    if args.out is None:
        args.out = OTHER_OUT if args.changed else COMMITTED_OUT
    return args


if __name__ == "__main__":
    # Parsed before the imports below, so that --help and a mistaken option need neither the bench extra
    # nor the built module.
    ARGS = parse_args()

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

try:
    import xxhash
except ImportError:  # the floors are then the copy alone, and the report says so
    xxhash = None
FLOOR_WORK = "copy + XXH3-64" if xxhash else "copy (xxhash not installed)"

import ambrel
import tevra.tevra_native as tn

PARQUET_CODEC = {"none": "NONE", "lz4": "LZ4", "zstd": "ZSTD"}
METADATA_ROW_GROUPS = 100

# Goal thresholds: a goal is met when the measured figure is within its bound.
READ_SPEEDUP_VS_PARQUET = 1.5
READ_MAX_FACTOR_OVER_FLOOR = 2.0
SPILL_WRITE_SPEEDUP_VS_PARQUET = 1.5
ZSTD_SIZE_MAX_FACTOR = 1.1
# "Near the output size plus one row group": at most this factor of it.
STREAM_MEMORY_MAX_FACTOR = 1.25


# ---------------------------------------------------------------------------
# Data


@dataclass
class Column:
    name: str
    kind: str  # "int64", "int32", "float64", "bool" or "string"
    values: np.ndarray | None  # fixed-width values, or the bools of a "bool" column
    valid: np.ndarray | None  # one bool per row, None when every row is valid
    offsets: np.ndarray | None = None  # strings: rows + 1 uint32 payload offsets
    payload: bytes | None = None  # strings: the values back to back


CATEGORY_STEMS = (b"red", b"green", b"blue", b"amber", b"violet",
                  b"north", b"south", b"harbor", b"meadow", b"granite")
TEXT_PREFIXES = (b"order/", b"user/", b"session/", b"item/", b"cart/",
                 b"invoice/", b"search?q=", b"ref=")
TEXT_ALPHABET = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype=np.uint8)


def _nulls(rng, rows, fraction=0.05):
    return rng.random(rows) >= fraction


def _string_column(name, lengths, payload_of, valid):
    """A string column from per-row lengths (0 on null rows) and a function that fills the payload."""
    offsets = np.zeros(len(lengths) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    if offsets[-1] >= 2**31:
        raise SystemExit(f"column {name!r} would hold {offsets[-1]} payload bytes; "
                         "use fewer rows (offsets are 32-bit)")
    payload = payload_of(offsets)
    return Column(name, "string", None, valid, offsets.astype(np.uint32), payload)


def make_mixed(rows: int, seed: int) -> list[Column]:
    """A mixed table: a sorted key, a skewed code, a measurement, a flag, a short and a long string."""
    rng = np.random.default_rng(seed)
    cols = []

    # A sorted int64 key, like an event or row id.
    ids = np.cumsum(rng.integers(1, 4, rows, dtype=np.int64)) + 1_000_000_000
    cols.append(Column("id", "int64", ids, None))

    # A low-cardinality int32, skewed (a status or region code).
    code = (rng.zipf(1.6, rows) % 50).astype(np.int32)
    cols.append(Column("code", "int32", code, None))

    # A random float64 measurement with about 5% nulls (0.0 stored on null rows).
    valid = _nulls(rng, rows)
    value = rng.normal(100.0, 25.0, rows)
    value[~valid] = 0.0
    cols.append(Column("value", "float64", value, valid))

    cols.append(Column("flag", "bool", rng.random(rows) < 0.3, None))

    # A short categorical string: 1,000 distinct values of at most 12 bytes,
    # drawn with a power-law skew, about 5% nulls.
    vocabulary = np.array([stem + b"-" + str(i).encode() for stem in CATEGORY_STEMS for i in range(100)],
                          dtype="S12")
    vocab_lengths = np.char.str_len(vocabulary)
    weights = 1.0 / np.arange(1, len(vocabulary) + 1) ** 1.1
    picks = rng.choice(len(vocabulary), rows, p=weights / weights.sum())
    valid = _nulls(rng, rows)
    lengths = np.where(valid, vocab_lengths[picks], 0)

    def category_payload(_offsets):
        chars = vocabulary[picks].view(np.uint8).reshape(rows, 12)
        return chars[np.arange(12) < lengths[:, None]].tobytes()

    cols.append(_string_column("category", lengths, category_payload, valid))

    # A long high-cardinality string of 20 to 60 bytes: a key-like prefix and
    # a random base-36 tail, about 5% nulls.
    valid = _nulls(rng, rows)
    lengths = np.where(valid, rng.integers(20, 61, rows), 0)
    prefix = rng.integers(0, len(TEXT_PREFIXES), rows)

    def text_payload(offsets):
        chars = TEXT_ALPHABET[rng.integers(0, len(TEXT_ALPHABET), int(offsets[-1]))]
        for i, p in enumerate(TEXT_PREFIXES):
            starts = offsets[:-1][valid & (prefix == i)]
            chars[starts[:, None] + np.arange(len(p))] = np.frombuffer(p, dtype=np.uint8)
        return chars.tobytes()

    cols.append(_string_column("text", lengths, text_payload, valid))
    return cols


# Text parts: a part is a (rows, width) byte matrix and the number of its
# leading bytes that each row takes; a row's string is its parts back to back.


def _vocabulary(words):
    """The words as a (count, widest) byte matrix and their lengths."""
    width = max(len(w) for w in words)
    matrix = np.array(words, dtype=f"S{width}").view(np.uint8).reshape(len(words), width)
    return matrix, np.array([len(w) for w in words])


def _constant(rows, text: bytes):
    chars = np.frombuffer(text, dtype=np.uint8)
    return np.broadcast_to(chars, (rows, len(chars))), np.full(rows, len(chars))


def _pick(rng, rows, words, weights=None):
    matrix, lengths = _vocabulary(words)
    p = None if weights is None else np.asarray(weights, dtype=float) / np.sum(weights)
    picks = rng.choice(len(words), rows, p=p)
    return matrix[picks], lengths[picks]


def _random_chars(rng, rows, alphabet, shortest, longest):
    return alphabet[rng.integers(0, len(alphabet), (rows, longest))], rng.integers(shortest, longest + 1, rows)


def _decimal(numbers, width):
    """Non-negative integers below 10**width as left-aligned decimal digits."""
    digits = np.maximum(1, np.floor(np.log10(np.maximum(numbers, 1))).astype(np.int64) + 1)
    places = digits[:, None] - 1 - np.arange(width)
    chars = (numbers[:, None] // 10 ** np.maximum(places, 0)) % 10 + ord("0")
    return chars.astype(np.uint8), digits


def _sentences(rng, rows, words, shortest, longest):
    """Words drawn at random and joined by spaces, cut to shortest..longest bytes."""
    matrix, lengths = _vocabulary([w + b" " for w in words])
    count = longest // int(lengths.min()) + 1  # enough words to fill the longest cut
    picks = rng.integers(0, len(words), (rows, count))
    out = np.empty((rows, longest), dtype=np.uint8)
    for lo in range(0, rows, 1 << 16):  # in blocks, so the masks stay small
        block = picks[lo:lo + (1 << 16)]
        used = lengths[block]
        joined = matrix[block][np.arange(matrix.shape[1]) < used[..., None]]
        starts = np.cumsum(used.sum(axis=1)) - used.sum(axis=1)
        out[lo:lo + len(block)] = joined[starts[:, None] + np.arange(longest)]
    return out, rng.integers(shortest, longest + 1, rows)


def _text_column(name, rows, parts, valid):
    lengths = np.where(valid, sum(used for _, used in parts), 0)

    def payload(_offsets):
        pieces = []
        for lo in range(0, rows, 1 << 16):  # in blocks, so the masks stay small
            hi = min(rows, lo + (1 << 16))
            chars = np.concatenate([m[lo:hi] for m, _ in parts], axis=1)
            keep = np.concatenate([np.arange(m.shape[1]) < used[lo:hi, None] for m, used in parts], axis=1)
            keep &= valid[lo:hi, None]
            pieces.append(chars[keep].tobytes())
        return b"".join(pieces)

    return _string_column(name, lengths, payload, valid)


def _strings_without_nulls(name, rows, part):
    return _text_column(name, rows, [part], np.ones(rows, dtype=bool))


COMMENT_WORDS = (b"furiously", b"quickly", b"carefully", b"blithely", b"slyly", b"ironic", b"regular",
                 b"final", b"express", b"pending", b"special", b"bold", b"even", b"silent", b"unusual",
                 b"deposits", b"requests", b"packages", b"accounts", b"theodolites", b"foxes", b"pinto",
                 b"beans", b"instructions", b"dependencies", b"excuses", b"platelets", b"asymptotes",
                 b"sleep", b"wake", b"haggle", b"cajole", b"boost", b"detect", b"integrate", b"nag",
                 b"above", b"among", b"along", b"across", b"after", b"against", b"besides", b"about")
SHIP_INSTRUCTIONS = (b"DELIVER IN PERSON", b"COLLECT COD", b"NONE", b"TAKE BACK RETURN")
SHIP_MODES = (b"REG AIR", b"AIR", b"RAIL", b"SHIP", b"TRUCK", b"MAIL", b"FOB")
EPOCH_DAY_1992_01_01, EPOCH_DAY_1995_06_17, EPOCH_DAY_1998_08_02 = 8035, 9298, 10440


def make_lineitem(rows: int, seed: int) -> list[Column]:
    """A table shaped like TPC-H's lineitem: 16 columns, orders of 1 to 7 lines sorted by order key."""
    rng = np.random.default_rng(seed)
    lines = rng.integers(1, 8, rows // 4 + 8)
    while lines.sum() < rows:
        lines = np.concatenate([lines, rng.integers(1, 8, rows // 4 + 8)])
    orders = len(lines)
    order = np.repeat(np.arange(orders), lines)[:rows]
    first_line = np.repeat(np.cumsum(lines) - lines, lines)[:rows]
    cols = []
    # Order keys are sparse, as TPC-H's: 8 of every 32 used, each repeated once per line.
    cols.append(Column("l_orderkey", "int64", (order // 8 * 32 + order % 8 + 1).astype(np.int64), None))
    parts, suppliers = max(1000, rows // 30), max(100, rows // 600)
    partkey = rng.integers(1, parts + 1, rows, dtype=np.int64)
    cols.append(Column("l_partkey", "int64", partkey, None))
    cols.append(Column("l_suppkey", "int64", rng.integers(1, suppliers + 1, rows, dtype=np.int64), None))
    cols.append(Column("l_linenumber", "int32", (np.arange(rows) - first_line + 1).astype(np.int32), None))
    quantity = rng.integers(1, 51, rows).astype(np.int32)
    cols.append(Column("l_quantity", "int32", quantity, None))
    retail_cents = 90000 + (partkey // 10) % 20001 + 100 * (partkey % 1000)
    cols.append(Column("l_extendedprice", "float64", quantity * retail_cents / 100.0, None))
    cols.append(Column("l_discount", "float64", rng.integers(0, 11, rows) / 100.0, None))
    cols.append(Column("l_tax", "float64", rng.integers(0, 9, rows) / 100.0, None))
    order_date = rng.integers(EPOCH_DAY_1992_01_01, EPOCH_DAY_1998_08_02 - 151, orders)[order]
    ship = order_date + rng.integers(1, 122, rows)
    commit = order_date + rng.integers(30, 91, rows)
    receipt = ship + rng.integers(1, 31, rows)
    returned = np.where(rng.random(rows) < 0.5, ord("R"), ord("A"))
    flag = np.where(receipt <= EPOCH_DAY_1995_06_17, returned, ord("N")).astype(np.uint8)[:, None]
    status = np.where(ship > EPOCH_DAY_1995_06_17, ord("O"), ord("F")).astype(np.uint8)[:, None]
    cols.append(_strings_without_nulls("l_returnflag", rows, (flag, np.ones(rows, dtype=np.int64))))
    cols.append(_strings_without_nulls("l_linestatus", rows, (status, np.ones(rows, dtype=np.int64))))
    for name, days in (("l_shipdate", ship), ("l_commitdate", commit), ("l_receiptdate", receipt)):
        cols.append(Column(name, "int32", days.astype(np.int32), None))
    cols.append(_strings_without_nulls("l_shipinstruct", rows, _pick(rng, rows, SHIP_INSTRUCTIONS)))
    cols.append(_strings_without_nulls("l_shipmode", rows, _pick(rng, rows, SHIP_MODES)))
    cols.append(_strings_without_nulls("l_comment", rows, _sentences(rng, rows, COMMENT_WORDS, 10, 43)))
    return cols


WIDE_COLUMNS = 100


def make_wide(rows: int, seed: int) -> list[Column]:
    """A wide numeric table: 100 columns of float64 measurements and prices, int64 counters and small int32s;
    every tenth column has about 5% nulls."""
    rng = np.random.default_rng(seed)
    cols = []
    for i in range(WIDE_COLUMNS):
        valid = _nulls(rng, rows) if i % 10 == 9 else None
        kind = ("float64", "float64", "int64", "int32")[i % 4]
        if i % 4 == 0:
            values = rng.normal(0.0, 1.0, rows) * 10 ** (i % 7)
        elif i % 4 == 1:
            values = np.round(rng.exponential(50.0, rows), 2)
        elif i % 4 == 2:
            values = np.cumsum(rng.integers(-100, 1000, rows, dtype=np.int64))
        else:
            values = rng.integers(0, 1000, rows).astype(np.int32)
        if valid is not None:
            values[~valid] = 0
        cols.append(Column(f"c{i:03d}", kind, values, valid))
    return cols


LOG_LEVELS = (b"INFO ", b"WARN ", b"ERROR", b"DEBUG")
LOG_SERVICES = tuple(f"[{name}-{k}] ".encode() for name in ("api-gateway", "orders", "payments", "search",
                                                                  "inventory", "auth", "cart", "mailer")
                     for k in range(5))
LOG_MESSAGES = (b"GET /api/v2/orders/", b"POST /api/v2/cart/items/", b"PUT /api/v2/users/",
                b"session refreshed for account ", b"cache miss on key product:",
                b"payment authorised for invoice ", b"slow query on table events, partition ",
                b"retrying upstream call, attempt for request ", b"user login succeeded for id ",
                b"index segment merged, segment ", b"rate limit reached for client ",
                b"inventory reserved for sku ", b"email queued for recipient #",
                b"search completed over shard ", b"token validated for subject ", b"DELETE /api/v2/sessions/")
HEX_DIGITS = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
DETAIL_ALPHABET = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789 =&/-_", dtype=np.uint8)


def make_logs(rows: int, seed: int) -> list[Column]:
    """Log lines: a sorted millisecond timestamp, an HTTP-like status and a long, high-cardinality
    line of text (about 215 bytes) with 10% nulls."""
    rng = np.random.default_rng(seed)
    ts = np.cumsum(rng.integers(0, 20, rows, dtype=np.int64)) + 1_717_200_000_000
    status = rng.choice(np.array([200, 201, 204, 301, 304, 400, 401, 404, 429, 500, 503], dtype=np.int32), rows,
                        p=[0.62, 0.05, 0.04, 0.02, 0.08, 0.04, 0.03, 0.06, 0.02, 0.03, 0.01])
    stamp = np.datetime_as_string(ts.astype("datetime64[ms]"), unit="ms").astype("S23")
    parts = [(stamp.view(np.uint8).reshape(rows, 23), np.full(rows, 23)), _constant(rows, b"Z "),
             _pick(rng, rows, LOG_LEVELS, [0.1, 0.15, 0.05, 0.7]), _constant(rows, b" "),
             _pick(rng, rows, LOG_SERVICES), _pick(rng, rows, LOG_MESSAGES),
             _decimal(rng.integers(1, 10**9, rows), 9), _constant(rows, b" "),
             _random_chars(rng, rows, DETAIL_ALPHABET, 0, 150), _constant(rows, b" trace="),
             (HEX_DIGITS[rng.integers(0, 16, (rows, 32))], np.full(rows, 32)), _constant(rows, b" took="),
             _decimal(rng.integers(0, 30_000, rows), 5), _constant(rows, b"ms")]
    valid = _nulls(rng, rows, 0.10)
    return [Column("ts", "int64", ts, None), Column("status", "int32", status, None),
            _text_column("line", rows, parts, valid)]


@dataclass(frozen=True)
class Shape:
    make: object  # (rows, seed) -> list[Column]
    scale: float  # rows of the table per row of --rows
    read_column: str


TABLES = {
    "mixed": Shape(make_mixed, 1.0, "value"),
    "lineitem": Shape(make_lineitem, 2.0, "l_extendedprice"),
    "wide": Shape(make_wide, 0.2, "c000"),
    "logs": Shape(make_logs, 1.0, "line"),
}
assert tuple(TABLES) == TABLE_NAMES  # the parser's choices, named before the imports


def table_rows(table: str, rows: int) -> int:
    return max(1, round(rows * TABLES[table].scale))


def _bitmap(bools):
    """LSB-first bitmap, the layout both ambrel and Arrow use for validity and BOOL values."""
    return np.packbits(bools, bitorder="little").tobytes()


AMBREL_TYPES = {"int64": ambrel.Type.INT64, "int32": ambrel.Type.INT32, "float64": ambrel.Type.FLOAT64}
ARROW_TYPES = {"int64": pa.int64(), "int32": pa.int32(), "float64": pa.float64()}


def to_morsel(cols: list[Column]):
    vectors = {}
    for c in cols:
        validity = None if c.valid is None else _bitmap(c.valid)
        if c.kind == "string":
            vectors[c.name] = ambrel.strings(ambrel.Type.STRING_60, c.offsets, c.payload, validity=validity)
        elif c.kind == "bool":
            vectors[c.name] = ambrel.from_buffer(ambrel.Type.BOOL, _bitmap(c.values), len(c.values),
                                                 validity=validity)
        else:
            vectors[c.name] = ambrel.from_buffer(AMBREL_TYPES[c.kind], c.values, validity=validity)
    return ambrel.Morsel(vectors)


def to_table(cols: list[Column]) -> pa.Table:
    arrays = {}
    for c in cols:
        rows = len(c.valid) if c.valid is not None else (len(c.offsets) - 1 if c.offsets is not None
                                                          else len(c.values))
        validity = None if c.valid is None else pa.py_buffer(_bitmap(c.valid))
        if c.kind == "string":
            # int32 offsets in Arrow have the same bytes as the uint32 ones below 2^31.
            buffers = [validity, pa.py_buffer(c.offsets), pa.py_buffer(c.payload)]
            arrays[c.name] = pa.Array.from_buffers(pa.string(), rows, buffers)
        elif c.kind == "bool":
            arrays[c.name] = pa.Array.from_buffers(pa.bool_(), rows, [validity, pa.py_buffer(_bitmap(c.values))])
        else:
            arrays[c.name] = pa.Array.from_buffers(ARROW_TYPES[c.kind], rows, [validity, pa.py_buffer(c.values)])
    return pa.table(arrays)


def data_bytes(cols: list[Column]) -> int:
    """Bytes of the values in memory: fixed-width values, bitmaps, offsets and payloads."""
    total = 0
    for c in cols:
        rows = len(c.offsets) - 1 if c.offsets is not None else len(c.values)
        if c.valid is not None:
            total += (rows + 7) // 8
        if c.kind == "string":
            total += c.offsets.nbytes + len(c.payload)
        elif c.kind == "bool":
            total += (rows + 7) // 8
        else:
            total += c.values.nbytes
    return total


# ---------------------------------------------------------------------------
# Contenders


def tevra_options(accel: bool, codec: str, level: int) -> dict:
    options = {"read_acceleration": accel, "codec": codec}
    if codec == "zstd":
        options["zstd_level"] = level
    return options


def parquet_options(plain: bool, codec: str, level: int) -> dict:
    options = {"compression": PARQUET_CODEC[codec]}
    if codec == "zstd":
        options["compression_level"] = level
    if plain:
        options.update(use_dictionary=False, write_statistics=False)
    return options


def ipc_options(codec: str, level: int) -> pa.ipc.IpcWriteOptions:
    # Single-threaded like the other writers; tevra has no threads of its own.
    compression = None if codec == "none" else pa.Codec(codec, level if codec == "zstd" else None)
    return pa.ipc.IpcWriteOptions(compression=compression, use_threads=False)


IPC_READ = pa.ipc.IpcReadOptions(use_threads=False)


def write_parquet(table: pa.Table, options: dict, row_group_rows: int) -> pa.Buffer:
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink, row_group_size=row_group_rows, **options)
    return sink.getvalue()


def write_ipc(table: pa.Table, options: pa.ipc.IpcWriteOptions) -> pa.Buffer:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_file(sink, table.schema, options=options) as writer:
        writer.write_table(table)
    return sink.getvalue()


def read_ipc(data: bytes, options=IPC_READ) -> pa.Table:
    # Through a file object so that the result owns its buffers (one copy),
    # as the other readers' results do.
    return pa.ipc.open_file(pa.PythonFile(io.BytesIO(data), mode="r"), options=options).read_all()


class _NoHash:
    """Stands in for an XXH3-64 state when xxhash is not installed: the floors are then the copy alone."""

    def update(self, _data):
        pass

    def intdigest(self):
        return None


def _hasher():
    return xxhash.xxh3_64() if xxhash is not None else _NoHash()


def _digest(data):
    return xxhash.xxh3_64_intdigest(data) if xxhash is not None else None


# What a read's result buffers are, and how it readies each fresh one, come from the library's sources,
# their one home: the sizes below are read from them, and the functions that follow name the code they
# model.
SOURCE = Path(__file__).resolve().parent.parent / "src" / "tevra"
FRESH_MEMORY_HEADER = SOURCE / "core" / "fresh_memory.h"
VECTOR_HEADER = SOURCE / "core" / "ambrel" / "vector.h"
BUFFERS_SOURCE = SOURCE / "reader" / "buffers.cpp"


def _source_match(source: Path, pattern: str, what: str):
    match = re.search(pattern, source.read_text())
    if match is None:
        raise SystemExit(f"{source}: no {what}")
    return match


def _constant_bytes(source: Path, name: str) -> int:
    """The value of `constexpr size_t NAME = N;` or `constexpr size_t NAME = size_t{A} << B;` in SOURCE."""
    match = _source_match(source, rf"constexpr size_t {name} = (?:(\d+)|size_t\{{(\d+)\}} << (\d+));",
                          f"{name} of the form N or size_t{{A}} << B")
    if match.group(1) is not None:
        return int(match.group(1))
    return int(match.group(2)) << int(match.group(3))


def _record_bytes(record: str) -> int:
    """sizeof(RECORD) as VECTOR_HEADER asserts it: `static_assert(sizeof(RECORD) == N);`."""
    match = _source_match(VECTOR_HEADER, rf"static_assert\(sizeof\({record}\) == (\d+)\);",
                          f"static_assert on sizeof({record})")
    return int(match.group(1))


# prefault_for_writing (src/tevra/core/fresh_memory.cpp) has the kernel populate a fresh buffer of
# PREFAULT_MIN_BYTES or more; a read calls it on each result buffer.
PREFAULT_MIN_BYTES = _constant_bytes(FRESH_MEMORY_HEADER, "kPrefaultMinBytes")
# A string column's buffer is one block: the StringData header, then its 16-byte slots, then its arena.
STRING_HEADER_BYTES = _record_bytes("StringData")
STRING_SLOT_BYTES = _record_bytes("StringSlot")
# The vector flag of a column whose selection is the shared identity, which a read does not allocate.
SEL_IDENTITY = ambrel.SEL_IDENTITY
# buffer_bytes (src/tevra/reader/buffers.cpp) sizes every other result buffer: its bytes rounded up to
# whole words of this many bytes, at least one word.
RESULT_WORD_BYTES = _constant_bytes(BUFFERS_SOURCE, "kWordBytes")
# MADV_POPULATE_WRITE (Linux 5.14 on), which Python's mmap module does not name.
MADV_POPULATE_WRITE = getattr(mmap, "MADV_POPULATE_WRITE", 23)
# The floors' unit of work: a stretch that stays in the core's L2 cache
# between being hashed and being copied.
FLOOR_CHUNK_BYTES = 256 << 10
FLOOR_MEMORY = ("fresh", "touched")
# copy-hash: one copy of the stored bytes, then one hash over the copy (the
# copy may leave the cache before it is hashed); hash-copy: each chunk of the
# stored bytes hashed, then copied while it is still cached. Into fresh memory,
# where a read populates any of its result buffers, each order is also timed
# with those buffers populated first ("populate+" before the order's name), as
# the read's own would be: the floor has every means the read has.
FLOOR_ORDERS = ("copy-hash", "hash-copy")
POPULATE = "populate+"
FLOOR_WAYS = FLOOR_ORDERS + tuple(POPULATE + order for order in FLOOR_ORDERS)


def read_populates(n: int) -> bool:
    """Whether a read has the kernel populate a fresh result buffer of n bytes."""
    return n >= PREFAULT_MIN_BYTES


def _words(n: int) -> int:
    return max(1, -(-n // RESULT_WORD_BYTES)) * RESULT_WORD_BYTES


def vector_buffers(v) -> list[int]:
    """The sizes of the result buffers a read allocated for one vector of its morsel, in the order it
    allocates them (rebuild_column_in in src/tevra/reader/layout_reader.h): the validity bitmap; the
    values (the BOOL bitmap, an ARRAY's offsets), or a string column's one block of header, slots (at
    least one) and arena (StringBlock::begin in src/tevra/reader/columns.cpp); the selection codes
    unless the selection is the shared identity or constant one; an ARRAY's element column's."""
    out = []
    if v.validity is not None:
        out.append(_words(len(v.validity)))
    header = v.string_header
    if header is not None:
        out.append(STRING_HEADER_BYTES + STRING_SLOT_BYTES * max(1, header["slot_count"]) + header["arena_used"])
    elif v.data is not None:
        out.append(_words(len(v.data)))
    if not v.flags & SEL_IDENTITY:
        codes = v.selection
        # A constant column reads the shared selection of zeros (a stored one of a single value, which
        # reads the same, is counted with it).
        if codes is not None and not (v.data_length == 1 and not any(codes)):
            out.append(_words(4 * v.length))
    if v.elements is not None:
        out += vector_buffers(v.elements)
    return out


def result_buffers(morsel) -> list[int]:
    """The sizes of the result buffers of the read that returned the morsel, column by column."""
    return [n for v in morsel.columns for n in vector_buffers(v)]


class _Writer:
    """Writes consecutive bytes across buffers, each filled before the next."""

    def __init__(self, buffers):
        self.buffers, self.index, self.at = buffers, 0, 0

    def write(self, data):
        while len(data):
            dst = self.buffers[self.index]
            n = min(len(dst) - self.at, len(data))
            dst[self.at:self.at + n] = data[:n]
            data = data[n:]
            self.at += n
            if self.at == len(dst):
                self.index, self.at = self.index + 1, 0


class Floor:
    """The least an owning read that verifies what it reads can do: read each of the file's stored
    bytes once and hash it (XXH3-64), and write each byte of the read's result buffers once.

    The buffers are those of the read (result_buffers), each of its size; the floor writes them in
    turn. Their first min(stored, result) bytes are a copy of the stored bytes. A read that writes
    more than the file holds (slots rebuilt from lanes, values decompressed) writes the rest from
    what it has just read; the floor writes it from one chunk of the image that stays in the cache,
    so that it costs the writes and no second read of memory. A read that writes less hashes the
    stored bytes beyond it without copying them.

    memory "fresh": each buffer a new private anonymous mapping, what malloc returns for a large
    block, so that every page of the result is faulted in and zeroed by the kernel as it is first
    written; for an order named "populate+ORDER", the buffers a read populates are populated in one
    call each before they are written, the others left as they are. "touched": the buffers are
    consecutive parts of one buffer whose pages were touched before (shared by the floors of a codec).
    """

    def __init__(self, image: bytes, buffers: list[int], memory: str, order: str, touched: memoryview | None):
        self.image = memoryview(image)
        self.buffers = list(buffers)
        self.stored, self.result = len(image), sum(self.buffers)
        self.copied = min(self.stored, self.result)
        # The source of the writes beyond the stored bytes: at most one chunk, re-read from the cache.
        self.filler = self.image[:FLOOR_CHUNK_BYTES] if self.stored else memoryview(bytes(FLOOR_CHUNK_BYTES))
        self.memory, self.order = memory, order
        self.populate = order.startswith(POPULATE)
        self.copy_first = order.removeprefix(POPULATE) == "copy-hash"
        self.touched = touched
        self.expected = _digest(image)

    def populated(self) -> list[int]:
        """The sizes of the buffers this floor populates before writing them."""
        return [n for n in self.buffers if read_populates(n)] if self.populate and self.memory == "fresh" else []

    def _work(self, dsts):
        src, copied, state = self.image, self.copied, _hasher()
        out = _Writer(dsts)
        if self.copy_first:
            out.write(src[:copied])
            left = copied
            for dst in dsts:
                if left == 0:
                    break
                n = min(len(dst), left)
                state.update(dst[:n])
                left -= n
            state.update(src[copied:])
        else:
            for at in range(0, self.stored, FLOOR_CHUNK_BYTES):
                chunk = src[at:at + FLOOR_CHUNK_BYTES]
                state.update(chunk)
                if at < copied:
                    out.write(chunk[:copied - at])
        step = len(self.filler)
        for at in range(self.copied, self.result, step):
            out.write(self.filler[:min(step, self.result - at)])
        return state.intdigest()

    def __call__(self):
        if self.memory == "touched":
            dsts, at = [], 0
            for n in self.buffers:
                dsts.append(self.touched[at:at + n])
                at += n
            return self._work(dsts)
        blocks = []
        for n in self.buffers:
            block = mmap.mmap(-1, n, flags=mmap.MAP_PRIVATE)
            if self.populate and read_populates(n):
                block.madvise(MADV_POPULATE_WRITE)
            blocks.append(block)
        dsts = [memoryview(block) for block in blocks]
        digest = self._work(dsts)
        for dst, block in zip(dsts, blocks):
            dst.release()
            block.close()
        return digest

    def check(self):
        """The floor hashes the stored bytes, each once and in order."""
        if self() != self.expected:
            raise SystemExit(f"floor-{self.memory} {self.order} hashed other bytes than the image's")


def floors(image: bytes, buffers: list[int]) -> dict:
    """The floor lines of one read whose result buffers have the sizes given, by name:
    floor-MEMORY/ORDER, the populated orders of fresh memory where the read populates any buffer."""
    touched = memoryview(bytearray(max(1, sum(buffers))))  # zero-filled: every page touched once here
    out = {}
    for memory in FLOOR_MEMORY:
        populated = memory == "fresh" and any(read_populates(n) for n in buffers)
        for order in FLOOR_WAYS if populated else FLOOR_ORDERS:
            floor = Floor(image, buffers, memory, order, touched)
            floor.check()
            out[f"floor-{memory}/{order}"] = floor
    return out


# ---------------------------------------------------------------------------
# Timing


def _calibrate(fn, min_time: float) -> int:
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    return max(1, min(10_000, math.ceil(min_time / max(once, 1e-9))))


def _thp_faults():
    """Huge pages the kernel has faulted in fresh since boot, in every process (None where unreadable)."""
    try:
        with open("/proc/vmstat", "rb") as f:
            match = re.search(rb"^thp_fault_alloc (\d+)$", f.read(), re.MULTILINE)
    except OSError:
        return None
    return int(match.group(1)) if match else None


def summarize(samples: list, calls: int, counts: dict) -> dict:
    """The figures of one line from its samples (seconds per call, in the order taken) and what the
    process (CPU seconds, minor faults) and the machine (huge-page faults) counted over them."""
    q1, median, q3 = (float(q) for q in np.percentile(samples, [25, 50, 75]))
    total_calls = calls * len(samples)
    figures = {"median_seconds": median, "q1_seconds": q1, "q3_seconds": q3, "min_seconds": min(samples),
               "max_seconds": max(samples), "samples": len(samples), "calls_per_sample": calls}
    for name, total in counts.items():
        figures[f"{name}_per_call"] = None if total is None else total / total_calls
    figures["samples_seconds"] = list(samples)
    return figures


def time_lines(lines: dict, samples: int, min_time: float, rng: random.Random) -> dict:
    """The figures of each line (summarize) from `samples` samples, each one call or, for a short call,
    a loop of calls lasting at least min_time.

    The samples are taken in rounds, one sample of every line per round, in an order shuffled each round.
    On this kind of machine a call lands in a fast or a slow mode (the kernel supplying fresh pages,
    the allocator's state, a neighbour's load) that holds for a while, so a line's samples taken back
    to back would share one mode; spread over the whole measurement they sample the modes as the other
    lines do. The order is shuffled because a call's cost depends on the memory its predecessor left
    behind (what the allocator kept or handed back to the kernel), which a fixed order would fix per
    line. The process's CPU time and minor faults are read around each sample (all its threads: a
    threaded reader's workers count), and the machine's huge-page faults (every process's: a figure
    of a quiet machine)."""
    numbers = {name: _calibrate(fn, min_time) for name, fn in lines.items()}
    taken = {name: [] for name in lines}
    counts = {name: {"user_seconds": 0.0, "system_seconds": 0.0, "minor_faults": 0, "machine_thp_faults": 0}
              for name in lines}
    order = list(lines)
    gc.collect()
    gc.disable()
    try:
        for _ in range(samples):
            rng.shuffle(order)
            for name in order:
                fn, number, count = lines[name], numbers[name], counts[name]
                thp_before = _thp_faults()
                before = resource.getrusage(resource.RUSAGE_SELF)
                start = time.perf_counter()
                for _ in range(number):
                    fn()
                elapsed = time.perf_counter() - start
                after = resource.getrusage(resource.RUSAGE_SELF)
                thp_after = _thp_faults()
                taken[name].append(elapsed / number)
                count["user_seconds"] += after.ru_utime - before.ru_utime
                count["system_seconds"] += after.ru_stime - before.ru_stime
                count["minor_faults"] += after.ru_minflt - before.ru_minflt
                if thp_before is None or thp_after is None or count["machine_thp_faults"] is None:
                    count["machine_thp_faults"] = None
                else:
                    count["machine_thp_faults"] += thp_after - thp_before
    finally:
        gc.enable()
    return {name: summarize(taken[name], numbers[name], counts[name]) for name in lines}


def best_floors(results, codec):
    """Each floor of a codec's read as the fastest of its orders by median: a result line named
    floor-MEMORY with the winning order and every order's median."""
    for memory in FLOOR_MEMORY:
        lines = {order: find(results, "read", codec, f"floor-{memory}/{order}") for order in FLOOR_WAYS}
        lines = {order: r for order, r in lines.items() if r is not None}
        if not lines:
            continue
        order = min(lines, key=lambda o: lines[o]["median_seconds"])
        best = {k: v for k, v in lines[order].items() if k not in ("op", "codec", "contender")}
        results.append({"op": "read", "codec": codec, "contender": f"floor-{memory}", **best, "order": order,
                        "order_medians_seconds": {o: r["median_seconds"] for o, r in lines.items()}})


# ---------------------------------------------------------------------------
# The runs


def expected_rows(table):
    """The table's rows as tevra's morsels give them back (strings as bytes)."""
    expected = {}
    for field in table.schema:
        values = table.column(field.name).to_pylist()
        if pa.types.is_string(field.type):
            values = [None if v is None else v.encode() for v in values]
        expected[field.name] = values
    return expected


def check_roundtrip(table, expected, tevra_images, arrow_tables):
    """Every contender reads back what it was given; a benchmark of wrong reads measures nothing."""
    for name, image in tevra_images.items():
        if tn.read_morsel(image, 0).to_pydict() != expected:
            raise SystemExit(f"{name} read back different rows")
    for name, read in arrow_tables.items():
        if not read.equals(table):
            raise SystemExit(f"{name} read back a different table")


def run_row_group(cols, read_column, args, results, sizes):
    morsel = to_morsel(cols)
    table = to_table(cols)
    rows = table.num_rows
    expected = expected_rows(table)
    level = args.zstd_level
    for codec in args.codecs:
        tevra_spill = tevra_options(False, codec, level)
        tevra_accel = tevra_options(True, codec, level)
        pq_plain = parquet_options(True, codec, level)
        pq_default = parquet_options(False, codec, level)
        ipc = ipc_options(codec, level)

        writes = {
            "tevra-spill": lambda: tn.write_morsel(morsel, **tevra_spill),
            "tevra-accel": lambda: tn.write_morsel(morsel, **tevra_accel),
            "parquet-plain": lambda: write_parquet(table, pq_plain, rows),
            "parquet-default": lambda: write_parquet(table, pq_default, rows),
            "arrow-ipc": lambda: write_ipc(table, ipc),
        }
        files = {name: fn() for name, fn in writes.items()}
        for name, image in files.items():
            sizes.append({"file": "row group", "codec": codec, "contender": name, "bytes": len(image)})
        check_roundtrip(table, expected, {n: files[n] for n in ("tevra-spill", "tevra-accel")},
                        {"parquet-plain": pq.ParquetFile(pa.BufferReader(files["parquet-plain"])).read(),
                         "parquet-default": pq.ParquetFile(pa.BufferReader(files["parquet-default"])).read(),
                         "arrow-ipc": read_ipc(files["arrow-ipc"].to_pybytes())})
        time_op(args, results, "write", codec, writes)

        spill, accel = files["tevra-spill"], files["tevra-accel"]
        # The buffers each whole read writes; the floors write those of the spill read they are set against.
        spill_buffers = result_buffers(tn.read_morsel(spill, 0))
        accel_buffers = result_buffers(tn.read_morsel(accel, 0))
        for name, buffers in (("tevra-spill", spill_buffers), ("tevra-accel", accel_buffers)):
            sizes.append({"file": "read result", "codec": codec, "contender": name, "bytes": sum(buffers),
                          "buffers": buffers})
        plain, default = files["parquet-plain"], files["parquet-default"]
        ipc_bytes = files["arrow-ipc"].to_pybytes()
        reads = {
            "tevra-spill": lambda: tn.read_morsel(spill, 0),
            "tevra-accel": lambda: tn.read_morsel(accel, 0),
            "parquet-plain/1t": lambda: pq.ParquetFile(pa.BufferReader(plain)).read(use_threads=False),
            "parquet-plain/mt": lambda: pq.ParquetFile(pa.BufferReader(plain)).read(use_threads=True),
            "parquet-default/1t": lambda: pq.ParquetFile(pa.BufferReader(default)).read(use_threads=False),
            "parquet-default/mt": lambda: pq.ParquetFile(pa.BufferReader(default)).read(use_threads=True),
            "arrow-ipc": lambda: read_ipc(ipc_bytes),
        }
        floor_names = [f"floor-{m}/{o}" for m in FLOOR_MEMORY for o in FLOOR_WAYS]
        if "read" in args.ops and any(selected(args, name) for name in floor_names):
            reads.update(floors(spill, spill_buffers))
        time_op(args, results, "read", codec, reads)
        best_floors(results, codec)
        reads.clear()  # the touched floors' buffer

        column = [read_column]
        ipc_column = pa.ipc.IpcReadOptions(included_fields=[table.schema.get_field_index(read_column)],
                                           use_threads=False)
        column_reads = {
            "tevra-spill": lambda: tn.read_morsel(spill, 0, column),
            "tevra-accel": lambda: tn.read_morsel(accel, 0, column),
            "parquet-plain/1t": lambda: pq.ParquetFile(pa.BufferReader(plain)).read(column, use_threads=False),
            "parquet-plain/mt": lambda: pq.ParquetFile(pa.BufferReader(plain)).read(column, use_threads=True),
            "parquet-default/1t": lambda: pq.ParquetFile(pa.BufferReader(default)).read(column,
                                                                                          use_threads=False),
            "parquet-default/mt": lambda: pq.ParquetFile(pa.BufferReader(default)).read(column,
                                                                                          use_threads=True),
            "arrow-ipc": lambda: read_ipc(ipc_bytes, ipc_column),
        }
        time_op(args, results, "read column", codec, column_reads)


def run_metadata(table_name, rows, args, results, sizes):
    """Metadata of a file of METADATA_ROW_GROUPS row groups of the same columns."""
    group_rows = max(1, rows // METADATA_ROW_GROUPS)
    cols = TABLES[table_name].make(group_rows, args.seed + 1)
    morsel = to_morsel(cols)
    table = to_table(cols)

    def tevra_file(accel):
        writer = tn.TevraWriter(**tevra_options(accel, "none", args.zstd_level))
        for _ in range(METADATA_ROW_GROUPS):
            writer.add_row_group(morsel)
        return writer.finish()

    def parquet_file(plain):
        sink = pa.BufferOutputStream()
        with pq.ParquetWriter(sink, table.schema, **parquet_options(plain, "none", args.zstd_level)) as writer:
            for _ in range(METADATA_ROW_GROUPS):
                writer.write_table(table, row_group_size=group_rows)
        return sink.getvalue()

    def ipc_file():
        sink = pa.BufferOutputStream()
        with pa.ipc.new_file(sink, table.schema, options=ipc_options("none", args.zstd_level)) as writer:
            for _ in range(METADATA_ROW_GROUPS):
                writer.write_table(table)
        return sink.getvalue()

    spill, accel = tevra_file(False), tevra_file(True)
    plain, default, ipc = parquet_file(True), parquet_file(False), ipc_file()
    if (len(tn.read_metadata(accel)["row_groups"]) != METADATA_ROW_GROUPS
            or pq.read_metadata(pa.BufferReader(default)).num_row_groups != METADATA_ROW_GROUPS):
        raise SystemExit(f"a metadata file does not hold {METADATA_ROW_GROUPS} row groups")
    for name, image in (("tevra-spill", spill), ("tevra-accel", accel), ("parquet-plain", plain),
                        ("parquet-default", default), ("arrow-ipc", ipc)):
        sizes.append({"file": f"{METADATA_ROW_GROUPS} row groups", "codec": "none", "contender": name,
                      "bytes": len(image)})
    reads = {
        "tevra-spill": lambda: tn.read_metadata(spill),
        "tevra-accel": lambda: tn.read_metadata(accel),
        "parquet-plain": lambda: pq.read_metadata(pa.BufferReader(plain)),
        "parquet-default": lambda: pq.read_metadata(pa.BufferReader(default)),
        "arrow-ipc": lambda: pa.ipc.open_file(pa.BufferReader(ipc)).num_record_batches,
    }
    time_op(args, results, "metadata", "none", reads)
    return group_rows


def selected(args, name):
    """Whether --lines selects the contender."""
    return args.lines is None or any(name.startswith(prefix) for prefix in args.lines)


def time_op(args, results, op, codec, lines):
    """Times the lines of one operation and codec that --ops and --lines select, into results."""
    if op.replace(" ", "-") not in args.ops:
        return
    lines = {name: fn for name, fn in lines.items() if selected(args, name)}
    if lines:
        for name, figures in time_lines(lines, args.samples, args.min_time, args.rng).items():
            results.append({"op": op, "codec": codec, "contender": name, **figures})


# ---------------------------------------------------------------------------
# Peak memory of a streamed write (runs in a child process)


def _proc_status_kib(field):
    with open("/proc/self/status") as f:
        match = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.MULTILINE)
    return int(match.group(1)) if match else None


def memory_child(args):
    """Prints, as JSON, the peak resident memory that a streamed write adds over what was resident before it."""
    cols = TABLES[args.memory_child].make(args.rows, args.seed)
    morsel = to_morsel(cols)
    input_bytes = data_bytes(cols)
    del cols
    gc.collect()
    # Reset the peak so that the data generation's temporaries do not hide the write's.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        method = "VmHWM after reset"
    except OSError:
        method = "ru_maxrss (includes data generation)"
    baseline = _proc_status_kib("VmRSS") * 1024
    with tempfile.TemporaryDirectory() as folder:
        writer = tn.TevraWriter(**tevra_options(False, "none", 0))
        for _ in range(args.stream_row_groups):
            writer.add_row_group(morsel)
        output = writer.write_to(os.path.join(folder, "stream.tevra"))
        if method.startswith("VmHWM"):
            peak = _proc_status_kib("VmHWM") * 1024
        else:
            import resource
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    json.dump({"rows_per_group": args.rows, "row_groups": args.stream_row_groups, "posture": "spill, codec none",
               "method": method, "baseline_rss_bytes": baseline, "peak_added_bytes": max(0, peak - baseline),
               "output_bytes": output, "row_group_bytes": output // args.stream_row_groups,
               "input_bytes_per_group": input_bytes}, sys.stdout)


def run_memory(table_name, rows, args):
    command = [sys.executable, os.path.abspath(__file__), "--memory-child", table_name, "--rows", str(rows),
               "--seed", str(args.seed), "--stream-row-groups", str(args.stream_row_groups)]
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    memory = json.loads(done.stdout)
    memory["budget_bytes"] = memory["output_bytes"] + memory["row_group_bytes"]
    memory["peak_over_budget"] = memory["peak_added_bytes"] / memory["budget_bytes"]
    return memory


# ---------------------------------------------------------------------------
# Report


def find(results, op, codec, contender):
    """The result line of a contender, or None when it was not timed."""
    for r in results:
        if (r["op"], r["codec"], r["contender"]) == (op, codec, contender):
            return r
    return None


def lookup(results, op, codec, contender):
    """A line's median seconds per call, or None when it was not timed."""
    r = find(results, op, codec, contender)
    return None if r is None else r["median_seconds"]


def size_of(sizes, file, codec, contender):
    for s in sizes:
        if (s["file"], s["codec"], s["contender"]) == (file, codec, contender):
            return s["bytes"]
    return None


def buffers_of(sizes, codec, contender):
    """The sizes of the result buffers of a contender's whole read."""
    for s in sizes:
        if (s["file"], s["codec"], s["contender"]) == ("read result", codec, contender):
            return s["buffers"]
    return None


def is_floor_order(contender):
    """One order of a floor (floor-MEMORY/ORDER): shown in the floors' own lines, not as a contender."""
    return contender.startswith("floor-") and "/" in contender


# (op, tevra contender, peer contender) for the ratio table.
PAIRS = [
    ("write", "tevra-spill", "parquet-plain"),
    ("write", "tevra-accel", "parquet-default"),
    ("write", "tevra-spill", "arrow-ipc"),
    ("read", "tevra-spill", "parquet-plain/1t"),
    ("read", "tevra-spill", "parquet-plain/mt"),
    ("read", "tevra-accel", "parquet-default/1t"),
    ("read", "tevra-accel", "parquet-default/mt"),
    ("read", "tevra-spill", "arrow-ipc"),
    ("read", "tevra-spill", "floor-fresh"),
    ("read", "tevra-spill", "floor-touched"),
    ("read column", "tevra-spill", "parquet-plain/1t"),
    ("read column", "tevra-spill", "parquet-plain/mt"),
    ("read column", "tevra-accel", "parquet-default/1t"),
    ("read column", "tevra-accel", "parquet-default/mt"),
    ("read column", "tevra-spill", "arrow-ipc"),
    ("metadata", "tevra-spill", "parquet-plain"),
    ("metadata", "tevra-accel", "parquet-default"),
    ("metadata", "tevra-spill", "arrow-ipc"),
]
SIZE_PAIRS = [("tevra-spill", "parquet-plain"), ("tevra-accel", "parquet-default"), ("tevra-spill", "arrow-ipc")]


def comparisons(results, sizes):
    """tevra over its peer: times by median, and sizes."""
    out = []
    for op, ours, peer in PAIRS:
        for codec in CODECS:
            a, b = lookup(results, op, codec, ours), lookup(results, op, codec, peer)
            if a is not None and b is not None:
                out.append({"kind": "time", "op": op, "codec": codec, "tevra": ours, "peer": peer,
                            "ratio": a / b})
    for file in ("row group", f"{METADATA_ROW_GROUPS} row groups"):
        for ours, peer in SIZE_PAIRS:
            for codec in CODECS:
                a, b = size_of(sizes, file, codec, ours), size_of(sizes, file, codec, peer)
                if a is not None and b is not None:
                    out.append({"kind": "size", "op": file, "codec": codec, "tevra": ours, "peer": peer,
                                "ratio": a / b})
    return out


def _ratio(comps, kind, op, codec, ours, peer):
    for c in comps:
        if (c["kind"], c["op"], c["codec"], c["tevra"], c["peer"]) == (kind, op, codec, ours, peer):
            return c["ratio"]
    return None


NOT_MEASURED = "not measured"


# A line is spread when the interquartile range of its samples exceeds this share of their median: its
# samples fall in two modes (on this kind of machine, a fast one and a slow one in which the kernel
# zeroes fresh pages) or scatter widely, so that its median may stand for either.
SPREAD_SHARE = 0.5


def spread(results, op, codec, contender):
    """What a spread line measured ("CONTENDER OP CODEC: median M ms, iqr Q ms"), or None for a steady
    or untimed one."""
    r = find(results, op, codec, contender)
    if r is None:
        return None
    iqr = r["q3_seconds"] - r["q1_seconds"]
    if iqr <= SPREAD_SHARE * r["median_seconds"]:
        return None
    order = f" ({r['order']})" if "order" in r else ""
    return f"{contender}{order} {op} {codec}: median {_ms(r['median_seconds'])} ms, iqr {_ms(iqr)} ms"


def rests_on(checks):
    """The spread lines a verdict rests on, from its checks: (passed, spread lines of the check). A met
    goal rests on every check; a missed one on those that miss, and only where each of them has a spread
    line: a miss between two steady lines stands whatever the others do."""
    deciding = [lines for passed, lines in checks if not passed] or [lines for _, lines in checks]
    if not all(passed for passed, _ in checks) and not all(deciding):
        return []
    return list(dict.fromkeys(line for lines in deciding for line in lines))


def goals(comps, results, memory):
    """Each goal with whether it is met (None when its lines were not timed), its worst case, and the
    spread lines its verdict rests on (rests_on); every time figure is a median."""
    out = []

    def add(text, met, detail, spread_lines=()):
        out.append({"goal": text, "met": met, "detail": detail, "spread": list(spread_lines)})

    def timed(op, codec, *contenders):
        """The spread lines among a check's lines."""
        return [line for c in contenders if (line := spread(results, op, codec, c)) is not None]

    def speedup_goal(text, checks, need):
        # checks: (label, tevra / peer time ratio, spread lines); met when every peer / tevra >= need.
        if not checks or any(r is None for _, r, _ in checks):
            add(text, None, NOT_MEASURED)
            return
        worst_label, worst = min(((label, 1.0 / r) for label, r, _ in checks), key=lambda x: x[1])
        add(text, worst >= need, f"worst {worst:.2f}x faster ({worst_label}); needs {need:g}x",
            rests_on([(1.0 / r >= need, lines) for _, r, lines in checks]))

    speedup_goal("read whole row group >= 1.5x faster than single-threaded Parquet, every codec",
                 [(f"{ours} vs {peer}, {codec}", _ratio(comps, "time", "read", codec, ours, peer),
                   timed("read", codec, ours, peer))
                  for codec in CODECS
                  for ours, peer in (("tevra-spill", "parquet-plain/1t"), ("tevra-accel", "parquet-default/1t"))],
                 READ_SPEEDUP_VS_PARQUET)
    for memory_kind in FLOOR_MEMORY:
        text = f"read whole row group without a codec within 2x of the hash+copy floor into {memory_kind} memory"
        floor = _ratio(comps, "time", "read", "none", "tevra-spill", f"floor-{memory_kind}")
        if floor is None:
            add(text, None, NOT_MEASURED)
            continue
        order = find(results, "read", "none", f"floor-{memory_kind}")["order"]
        met = floor <= READ_MAX_FACTOR_OVER_FLOOR
        add(text, met,
            f"{floor:.2f}x the floor ({order} the fastest order"
            f"{'' if xxhash else '; xxhash missing: the copy alone'}); needs <= {READ_MAX_FACTOR_OVER_FLOOR:g}x",
            rests_on([(met, timed("read", "none", "tevra-spill", f"floor-{memory_kind}"))]))
    speedup_goal("write, spill posture, >= 1.5x faster than Parquet without statistics, every codec",
                 [(codec, _ratio(comps, "time", "write", codec, "tevra-spill", "parquet-plain"),
                   timed("write", codec, "tevra-spill", "parquet-plain")) for codec in CODECS],
                 SPILL_WRITE_SPEEDUP_VS_PARQUET)
    speedup_goal("write with read acceleration no slower than Parquet with its defaults, every codec",
                 [(codec, _ratio(comps, "time", "write", codec, "tevra-accel", "parquet-default"),
                   timed("write", codec, "tevra-accel", "parquet-default")) for codec in CODECS], 1.0)
    text = "zstd file size with read acceleration within 1.1x of Parquet's (defaults)"
    size = _ratio(comps, "size", "row group", "zstd", "tevra-accel", "parquet-default")
    if size is None:
        add(text, None, NOT_MEASURED)
    else:
        add(text, size <= ZSTD_SIZE_MAX_FACTOR, f"{size:.3f}x Parquet's size; needs <= {ZSTD_SIZE_MAX_FACTOR:g}x")
    speedup_goal(f"metadata of a {METADATA_ROW_GROUPS}-row-group file faster than Parquet's",
                 [(f"{ours} vs {peer}", _ratio(comps, "time", "metadata", "none", ours, peer),
                   timed("metadata", "none", ours, peer))
                  for ours, peer in (("tevra-spill", "parquet-plain"), ("tevra-accel", "parquet-default"))], 1.0)
    text = "peak memory of a streamed write near the output size plus one row group"
    if memory is None:
        add(text, None, NOT_MEASURED)
    else:
        factor = memory["peak_over_budget"]
        add(text, factor <= STREAM_MEMORY_MAX_FACTOR,
            f"peak added {memory['peak_added_bytes'] / 2**20:.1f} MiB = {factor:.2f}x "
            f"(output {memory['output_bytes'] / 2**20:.1f} MiB + one row group "
            f"{memory['row_group_bytes'] / 2**20:.1f} MiB); needs <= {STREAM_MEMORY_MAX_FACTOR:g}x")
    return out


def _ms(seconds):
    """Milliseconds to four significant digits or to whole ones, at most 7 characters below 10 s."""
    ms = seconds * 1e3
    return f"{ms:.0f}" if abs(ms) >= 1000 else f"{ms:.4g}" if abs(ms) >= 0.01 else f"{ms:.2g}"


SPREAD_MARK = "?"
SPREAD_LEGEND = (f"{SPREAD_MARK} the verdict rests on a spread line, whose interquartile range exceeds "
                 f"{SPREAD_SHARE:g} of its median (two modes or a wide scatter): the other mode could turn it")


def verdict(met, spread_lines=()):
    return {True: "met", False: "MISSED", None: "-"}[met] + (SPREAD_MARK if spread_lines else "")


# A time cell: median, interquartile range, fastest sample and system time per call, in ms.
CELL_FIGURES = (("median", "median_seconds", 9), ("iqr", None, 8), ("min", "min_seconds", 8),
                ("sys", "system_seconds_per_call", 8))
CELL_WIDTH = sum(width for _, _, width in CELL_FIGURES)


def _cell(r):
    if r is None:
        return "".join(f"{'-':>{width}}" for _, _, width in CELL_FIGURES)
    values = [r["q3_seconds"] - r["q1_seconds"] if key is None else r[key] for _, key, _ in CELL_FIGURES]
    return "".join(f"{_ms(v):>{width}}" for v, (_, _, width) in zip(values, CELL_FIGURES))


def timed_contenders(results, op):
    return [name for name in dict.fromkeys(r["contender"] for r in results if r["op"] == op)
            if not is_floor_order(name)]


def report_text(table_name, rows, read_column, results, sizes, comps, memory, goal_list, samples):
    lines = [f"tevra vs Parquet and Arrow IPC, table {table_name!r}, {rows:,} rows; times in ms per call: "
             f"the median of {samples} samples, their interquartile range (iqr), the fastest sample (min) and "
             "the process's system CPU time per call (sys)", ""]
    for op in ("write", "read", "read column", "metadata"):
        codecs = [c for c in CODECS if lookup_any(results, op, c)]
        contenders = timed_contenders(results, op)
        if not contenders:
            continue
        title = {"read column": f"read column {read_column!r}",
                 "metadata": f"metadata ({METADATA_ROW_GROUPS} row groups)"}.get(op, op)
        lines.append(f"{title:<24}" + "".join(f"{c:>{CELL_WIDTH}}" for c in codecs))
        lines.append(" " * 24 + "".join(f"{label:>{width}}" for _ in codecs for label, _, width in CELL_FIGURES))
        for name in contenders:
            lines.append(f"  {name:<22}" + "".join(_cell(find(results, op, c, name)) for c in codecs))
        lines.append("")
        if op == "read" and any(is_floor_order(r["contender"]) for r in results):
            lines += floor_lines(results, sizes) + [""]
    for file in ("row group", "read result", f"{METADATA_ROW_GROUPS} row groups"):
        codecs = [c for c in CODECS if any(s["file"] == file and s["codec"] == c for s in sizes)]
        if not codecs:
            continue
        title = {"read result": "size, whole read's result (MB)"}.get(file, f"size, {file} (MB)")
        lines.append(f"{title:<32}" + "".join(f"{c:>12}" for c in codecs))
        for name in dict.fromkeys(s["contender"] for s in sizes if s["file"] == file):
            cells = [size_of(sizes, file, c, name) for c in codecs]
            lines.append(f"  {name:<30}" + "".join(f"{b / 1e6:12.3f}" for b in cells))
        lines.append("")
    lines.append(f"{'ratio tevra / peer (medians)':<58}" + "".join(f"{c:>8}" for c in CODECS))
    seen = []
    for c in comps:
        key = (c["kind"], c["op"], c["tevra"], c["peer"])
        if key in seen:
            continue
        seen.append(key)
        label = f"{c['kind']} {c['op']}: {c['tevra']} / {c['peer']}"
        cells = [_ratio(comps, *key[:2], codec, *key[2:]) for codec in CODECS]
        lines.append(f"  {label:<56}" + "".join(f"{r:8.2f}" if r is not None else f"{'-':>8}" for r in cells))
    lines.append("")
    if memory is None:
        lines.append(f"streamed write: {NOT_MEASURED}")
    else:
        lines.append(f"streamed write: {memory['row_groups']} row groups of {memory['rows_per_group']:,} rows, "
                     f"{memory['posture']}: peak added {memory['peak_added_bytes'] / 2**20:.1f} MiB, output "
                     f"{memory['output_bytes'] / 2**20:.1f} MiB ({memory['method']})")
    lines += ["", "goals (from medians)"]
    for g in goal_list:
        rests = f"; rests on {'; '.join(g['spread'])}" if g["spread"] else ""
        lines.append(f"  [{verdict(g['met'], g['spread']):>7}] {g['goal']}: {g['detail']}{rests}")
    if any(g["spread"] for g in goal_list):
        lines.append(f"  {SPREAD_LEGEND}")
    return "\n".join(lines) + "\n"


def floor_lines(results, sizes):
    """Per codec, what the floors write and hash, and each order's median (* the faster, the floor)."""
    out = [f"floors: {FLOOR_WORK} of the spill file (MB hashed), writing the spill read's result buffers (MB "
           "written; buffers, and those a read populates); median ms of each order, * the fastest"]
    for codec in CODECS:
        cells = []
        for memory in FLOOR_MEMORY:
            best = find(results, "read", codec, f"floor-{memory}")
            if best is None:
                continue
            orders = ", ".join(f"{order} {_ms(seconds)}{'*' if order == best['order'] else ''}"
                               for order, seconds in best["order_medians_seconds"].items())
            cells.append(f"{memory}: {orders}")
        if cells:
            hashed = size_of(sizes, "row group", codec, "tevra-spill")
            buffers = buffers_of(sizes, codec, "tevra-spill")
            populated = sum(1 for n in buffers if read_populates(n))
            out.append(f"  {codec:<5} {hashed / 1e6:9.3f} hashed {sum(buffers) / 1e6:9.3f} written "
                       f"{len(buffers):4} buffers {populated:4} populated   " + "   ".join(cells))
    return out


def lookup_any(results, op, codec):
    return any(r["op"] == op and r["codec"] == codec for r in results)


def draw_chart(path, table_name, rows, read_column, results, sizes, memory, samples):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 3, figsize=(18, 10))
    panels = [("write", "write one row group"), ("read", "read whole row group"),
              ("read column", f"read column {read_column!r}"),
              ("metadata", f"metadata, {METADATA_ROW_GROUPS} row groups")]
    for ax, (op, title) in zip(axes.flat, panels):
        ax.set_title(title)
        contenders = timed_contenders(results, op)
        codecs = [c for c in CODECS if lookup_any(results, op, c)]
        if not contenders:
            ax.text(0.5, 0.5, NOT_MEASURED, ha="center", va="center", transform=ax.transAxes)
            continue
        width = 0.8 / len(contenders)
        for i, name in enumerate(contenders):
            lines = [find(results, op, c, name) for c in codecs]
            x = np.arange(len(codecs)) + i * width
            kept = [j for j, r in enumerate(lines) if r is not None]
            lines = [lines[j] for j in kept]
            x = x[kept]
            median = np.array([r["median_seconds"] for r in lines]) * 1e3
            spread = np.array([[r["median_seconds"] - r["q1_seconds"] for r in lines],
                               [r["q3_seconds"] - r["median_seconds"] for r in lines]]) * 1e3
            bar = ax.bar(x, median, width, label=name, yerr=spread, capsize=2, error_kw={"elinewidth": 0.8})
            color = bar.patches[0].get_facecolor() if bar.patches else None
            # The system time inside each bar, hatched: the part of the call spent in the kernel.
            ax.bar(x, [r["system_seconds_per_call"] * 1e3 for r in lines], width * 0.6, color=color,
                   edgecolor="black", hatch="////", linewidth=0.3)
            ax.plot(x, [r["min_seconds"] * 1e3 for r in lines], "k_", markersize=6)
        ax.set_xticks(np.arange(len(codecs)) + 0.4 - width / 2, codecs)
        ax.set_yscale("log")
        bottom, top = ax.get_ylim()
        ax.set_ylim(bottom, top * (top / bottom) ** 0.6)  # headroom for the legend
        ax.set_ylabel("ms per call (log)")
        ax.legend(fontsize=7, ncol=2, loc="upper left")
    ax = axes.flat[4]
    contenders = list(dict.fromkeys(s["contender"] for s in sizes if s["file"] == "row group"))
    codecs = [c for c in CODECS if any(s["file"] == "row group" and s["codec"] == c for s in sizes)]
    width = 0.8 / len(contenders)
    for i, name in enumerate(contenders):
        ax.bar(np.arange(len(codecs)) + i * width,
               [size_of(sizes, "row group", c, name) / 1e6 for c in codecs], width, label=name)
    ax.set_xticks(np.arange(len(codecs)) + 0.4 - width / 2, codecs)
    ax.set_ylim(0, ax.get_ylim()[1] * 1.35)
    ax.set_ylabel("MB")
    ax.set_title("file size, one row group")
    ax.legend(fontsize=7, ncol=2, loc="upper left")
    ax = axes.flat[5]
    ax.set_title("streamed write" if memory is None else f"streamed write, {memory['row_groups']} row groups")
    if memory is None:
        ax.text(0.5, 0.5, NOT_MEASURED, ha="center", va="center", transform=ax.transAxes)
    else:
        labels = ["peak added", "output", "output + one row group"]
        values = [memory["peak_added_bytes"], memory["output_bytes"], memory["budget_bytes"]]
        ax.bar(labels, [v / 2**20 for v in values], color=["tab:red", "tab:gray", "tab:blue"])
        ax.set_ylabel("MiB")
    fig.suptitle(f"tevra vs Parquet and Arrow IPC, table {table_name!r}, {rows:,} rows: bars the median of "
                 f"{samples} samples, whiskers the interquartile range, dashes the fastest sample, hatched the "
                 "system time per call")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _huge_page_mode():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return re.search(r"\[(\w+)\]", f.read()).group(1)
    except (OSError, AttributeError):
        return None


def environment():
    """The software and machine a table was timed with and, as it is called once the table is timed, the
    time its timing finished."""
    try:
        tevra_version = importlib.metadata.version("tevra")
    except importlib.metadata.PackageNotFoundError:
        tevra_version = None
    return {"tevra": tevra_version, "python": platform.python_version(), "numpy": np.__version__, "pyarrow": pa.__version__,
            "xxhash": getattr(xxhash, "VERSION", None), "machine": platform.machine(), "kernel": platform.release(),
            "transparent_huge_pages": _huge_page_mode(), "cpus": os.cpu_count(), "arrow_cpu_count": pa.cpu_count(),
            "arrow_memory_pool": pa.default_memory_pool().backend_name, "executable": sys.executable,
            "finished": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")}


def run_table(table_name, args):
    """Times one table, prints its report and writes its text, JSON and chart; returns its goals."""
    shape = TABLES[table_name]
    rows = table_rows(table_name, args.rows)
    results, sizes = [], []
    # Each table's orders of samples from the seed, so that a run repeats its own.
    args.rng = random.Random(f"{args.seed}/{table_name}")
    started = time.perf_counter()

    def say(what):
        print(f"{table_name}: {what} ({time.perf_counter() - started:.0f} s)", file=sys.stderr, flush=True)

    say(f"generating {rows:,} rows")
    cols = shape.make(rows, args.seed)
    say("timing the row group")
    run_row_group(cols, shape.read_column, args, results, sizes)
    del cols
    group_rows = None
    if "metadata" in args.ops:
        say("timing the metadata")
        group_rows = run_metadata(table_name, rows, args, results, sizes)
    memory = None
    if "memory" in args.ops:
        say("measuring the streamed write")
        memory = run_memory(table_name, rows, args)
    comps = comparisons(results, sizes)
    goal_list = goals(comps, results, memory)
    say("done")

    text = report_text(table_name, rows, shape.read_column, results, sizes, comps, memory, goal_list, args.samples)
    print("\n" + text, flush=True)
    report = {
        "config": {"table": table_name, "rows": rows, "samples": args.samples, "min_time": args.min_time,
                   "ops": list(args.ops), "lines": args.lines,
                   "zstd_level": args.zstd_level, "seed": args.seed, "read_column": shape.read_column,
                   "metadata_row_groups": METADATA_ROW_GROUPS, "metadata_rows_per_group": group_rows,
                   "figures": "seconds per call: the median, quartiles, fastest and slowest of the samples, each "
                              "one call or the mean of a loop lasting min_time; user and system: the process's "
                              "CPU seconds (all threads) over the samples per call",
                   "floors": {f"floor-{memory}": f"{FLOOR_WORK} of the spill file's bytes, in {FLOOR_CHUNK_BYTES}-"
                                                 f"byte chunks for hash-copy, writing buffers of the sizes of "
                                                 f"the spill read's result buffers, each {where}; the fastest "
                                                 f"order by median"
                              for memory, where in (("fresh", "a new anonymous mapping (those a read populates "
                                                              "populated first for populate+ORDER)"),
                                                    ("touched", "a part of one buffer touched before"))}},
        "environment": environment(),
        "results": results, "sizes": sizes, "comparisons": comps, "memory": memory, "goals": goal_list,
    }
    (args.out / f"{table_name}.txt").write_text(text)
    (args.out / f"{table_name}.json").write_text(json.dumps(report, indent=2) + "\n")
    if not args.no_chart:
        draw_chart(args.out / f"{table_name}.png", table_name, rows, shape.read_column, results, sizes, memory,
                   args.samples)
    return goal_list


def summary_text(goals_by_table, samples):
    """One line per goal, one column per table."""
    tables = list(goals_by_table)
    lines = ["goal".ljust(100) + "".join(f"{t:>10}" for t in tables)]
    for i, g in enumerate(next(iter(goals_by_table.values()))):
        cells = [verdict(goals_by_table[t][i]["met"], goals_by_table[t][i]["spread"]) for t in tables]
        lines.append(g["goal"][:99].ljust(100) + "".join(f"{c:>10}" for c in cells))
    lines.append(f"(verdicts from the medians of {samples} samples per line; - where a line was not timed)")
    flagged = [(t, g) for t in tables for g in goals_by_table[t] if g["spread"]]
    if flagged:
        lines.append(SPREAD_LEGEND + "; it rests on:")
        lines += [f"  {t}, {g['goal']}: {'; '.join(g['spread'])}" for t, g in flagged]
    return "\n".join(lines) + "\n"


def main(args: argparse.Namespace):
    if args.memory_child:
        memory_child(args)
        return 0

    why = ""
    if args.out == OTHER_OUT and args.changed:
        why = f" (not to bench/results, which only the full run writes: this run sets {', '.join(args.changed)})"
    print(f"writing the results to {args.out}{why}", file=sys.stderr, flush=True)
    args.out.mkdir(parents=True, exist_ok=True)
    goals_by_table = {name: run_table(name, args) for name in dict.fromkeys(args.tables)}
    summary = summary_text(goals_by_table, args.samples)
    print(summary)
    (args.out / "summary.txt").write_text(summary)
    kinds = ".txt/.json" + ("" if args.no_chart else "/.png")
    print(f"wrote {', '.join(f'{t}{kinds}' for t in goals_by_table)} and summary.txt in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(ARGS))
