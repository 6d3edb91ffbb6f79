"""The read functions: round trips of every physical type through both
postures and all three codecs, the metadata dictionaries with their keys in
order, statistics as stored, the version probe and the footer location, and
failures reported by the library."""
import functools
import struct

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type
from support import LOGICAL, every_type, file_footer, int_morsel, paragraphs, with_file_footer, xxh3_64

LONG = "a long payload that lives in the arena"

TYPES = every_type(LONG)

# selection kind, the rows made from the values a and b and a row count
SELECTIONS = [
    ("identity", lambda a, b, n: [(a, None, b, b)[i % 4] for i in range(n)]),
    ("constant", lambda a, b, n: [(a, None)[i % 2] for i in range(n)]),
    ("dict", lambda a, b, n: [(b, a, None)[i % 3] for i in range(n)]),
]
ROWS = [5, 3000]  # few rows; enough that sections reach the codecs
POSTURES = [False, True]
CODECS = [("none", 0), ("zstd", 3), ("lz4", 0)]


@functools.lru_cache(maxsize=None)
def morsel_of(type_index, selection_index, rows):
    type_, values, kwargs = TYPES[type_index]
    selection, make_rows = SELECTIONS[selection_index]
    column = ambrel.vector(make_rows(*values, rows), type_, selection=selection, **kwargs)
    ordinal = ambrel.vector(range(rows), Type.INT32)
    return Morsel({"c": column, "n": ordinal})


def cases():
    for ti, (type_, _, _) in enumerate(TYPES):
        for si, (selection, _) in enumerate(SELECTIONS):
            for rows in ROWS:
                yield pytest.param(ti, si, rows, id=f"{type_.name}-{selection}-{rows}")


@pytest.mark.parametrize("codec, level", CODECS, ids=[c[0] for c in CODECS])
@pytest.mark.parametrize("read_acceleration", POSTURES, ids=["spill", "for_storage"])
@pytest.mark.parametrize("type_index, selection_index, rows", list(cases()))
def test_round_trip(type_index, selection_index, rows, read_acceleration, codec, level):
    morsel = morsel_of(type_index, selection_index, rows)
    type_, _, kwargs = TYPES[type_index]
    image = native.write_morsel(morsel, read_acceleration=read_acceleration, codec=codec, zstd_level=level)
    back = native.read_morsel(image, 0)
    assert type(back) is Morsel
    assert back.names == ("c", "n") and back.row_count == rows
    expected, got = morsel["c"].to_pylist(), back["c"].to_pylist()
    assert len(got) == rows
    for row, (want, have) in enumerate(zip(expected, got)):
        assert have == want, f"row {row}"
    assert back["n"].to_pylist() == list(range(rows))
    assert back["c"].logical == kwargs.get("logical")
    # the columns can be read alone, in any order
    assert native.read_morsel(image, 0, ["n", "c"]).names == ("n", "c")
    column = native.read_metadata(image)["columns"][0]
    assert (column["type"], column["logical"]) == (type_, kwargs.get("logical"))


def test_result_owns_its_data():
    image = bytearray(native.write_morsel(int_morsel(list(range(100)))))
    morsel = native.read_morsel(image, 0)
    metadata = native.read_metadata(image)
    image[:] = bytes(len(image))
    del image
    assert morsel["a"].to_pylist() == list(range(100))
    assert metadata["row_count"] == 100


def test_a_morsel_without_columns_keeps_its_row_count():
    image = native.write_morsel(Morsel(row_count=5))
    assert native.read_morsel(image, 0).row_count == 5
    assert native.read_row_group_metadata(image, 0) == {"row_count": 5, "columns": []}


# --- metadata dictionaries ----------------------------------------------------

FILE_KEYS = ["version", "row_count", "file_uuid", "created_at_unix_us", "writer_tag", "columns", "row_groups"]
SCHEMA_KEYS = ["name", "field_id", "type", "logical", "children"]
LOGICAL_KEYS = ["kind", "unit", "offset_minutes", "precision", "scale", "dimension"]
ROW_GROUP_KEYS = ["row_count", "first_row", "byte_offset", "byte_bytes", "footer_offset", "footer_bytes",
                  "column_statistics"]
STATISTICS_KEYS = ["flags", "min_ordinal", "max_ordinal", "null_count", "sum", "ndv", "ndv_exact", "sketch"]
COLUMN_KEYS = ["name", "field_id", "type", "logical", "length", "data_length", "vector_flags", "selection_kind",
               "value_order", "byte_offset", "byte_bytes", "statistics", "zone_map", "has_bloom", "children"]
ZONE_MAP_KEYS = ["chunk_rows", "chunks"]

BIG = 20000  # rows of the second row group: three zone-map chunks


def rich_morsel(rows):
    return Morsel({
        "id": ambrel.vector(range(rows), Type.INT64),
        "name": ambrel.vector(["n%d" % (i % 50) for i in range(rows)], Type.STRING_60),
        "amount": ambrel.vector([i % 7 for i in range(rows)], Type.I64_40, logical=LOGICAL),
        "list": ambrel.vector([[i] for i in range(rows)], Type.ARRAY, element_type=Type.INT16),
    })


@functools.lru_cache(maxsize=None)
def rich_file(read_acceleration):
    writer = native.TevraWriter(read_acceleration=read_acceleration, codec="lz4", bloom_columns=["name"],
                                field_ids=[10, 11, 12, 13], created_at_unix_us=1700000000000000,
                                writer_tag="tests \u2713")
    writer.add_row_group(rich_morsel(3))
    writer.add_row_group(rich_morsel(BIG))
    return writer.finish()


@pytest.mark.parametrize("read_acceleration", POSTURES, ids=["spill", "for_storage"])
def test_file_dictionary(read_acceleration):
    image = rich_file(read_acceleration)
    metadata = native.read_metadata(image)
    assert list(metadata) == FILE_KEYS
    assert metadata["version"] == 2 and metadata["row_count"] == 3 + BIG
    assert metadata["file_uuid"] == bytes(16)
    assert metadata["created_at_unix_us"] == 1700000000000000
    assert metadata["writer_tag"] == "tests \u2713"

    columns = metadata["columns"]
    assert [list(c) for c in columns] == [SCHEMA_KEYS] * 4
    assert [(c["name"], c["field_id"], c["type"]) for c in columns] == [
        ("id", 10, Type.INT64), ("name", 11, Type.STRING_60), ("amount", 12, Type.I64_40), ("list", 13, Type.ARRAY)]
    assert [c["logical"] for c in columns] == [None, None, LOGICAL, None]
    assert list(columns[2]["logical"]) == LOGICAL_KEYS
    # an element column carries its parent's identifier
    assert columns[3]["children"] == [{"name": "list.element", "field_id": 13, "type": Type.INT16, "logical": None,
                                       "children": []}]
    assert [len(c["children"]) for c in columns] == [0, 0, 0, 1]

    groups = metadata["row_groups"]
    assert [list(g) for g in groups] == [ROW_GROUP_KEYS] * 2
    assert [(g["row_count"], g["first_row"]) for g in groups] == [(3, 0), (BIG, 3)]
    assert groups[0]["byte_offset"] == 16
    for g in groups:
        assert g["footer_offset"] == g["byte_offset"] + g["byte_bytes"]
        assert len(g["column_statistics"]) == 5  # one per schema node, the element column included
    assert groups[1]["byte_offset"] == groups[0]["footer_offset"] + groups[0]["footer_bytes"]
    statistics = [s for g in groups for s in g["column_statistics"]]
    if not read_acceleration:
        assert statistics == [None] * 10
        return
    assert all(list(s) == STATISTICS_KEYS for s in statistics if s is not None)
    id_stats = groups[1]["column_statistics"][0]
    assert (id_stats["min_ordinal"], id_stats["max_ordinal"], id_stats["null_count"]) == (0, BIG - 1, 0)
    assert id_stats["sum"] == BIG * (BIG - 1) // 2


@pytest.mark.parametrize("read_acceleration", POSTURES, ids=["spill", "for_storage"])
def test_row_group_dictionary(read_acceleration):
    image = rich_file(read_acceleration)
    metadata = native.read_row_group_metadata(image, 1)
    assert list(metadata) == ["row_count", "columns"] and metadata["row_count"] == BIG
    columns = metadata["columns"]
    assert [list(c) for c in columns] == [COLUMN_KEYS] * 4
    assert list(columns[3]["children"][0]) == COLUMN_KEYS
    assert [(c["name"], c["field_id"], c["type"], c["length"]) for c in columns] == [
        ("id", 10, Type.INT64, BIG), ("name", 11, Type.STRING_60, BIG), ("amount", 12, Type.I64_40, BIG),
        ("list", 13, Type.ARRAY, BIG)]
    assert columns[2]["logical"] == LOGICAL
    group = native.read_metadata(image)["row_groups"][1]
    for c in columns:
        assert group["byte_offset"] <= c["byte_offset"]
        assert c["byte_offset"] + c["byte_bytes"] <= group["byte_offset"] + group["byte_bytes"]
        assert all(type(c[k]) is int for k in COLUMN_KEYS[4:11])
    if not read_acceleration:
        assert [(c["statistics"], c["zone_map"], c["has_bloom"]) for c in columns] == [(None, None, False)] * 4
        return
    zone_map = columns[0]["zone_map"]
    assert list(zone_map) == ZONE_MAP_KEYS
    assert zone_map == {"chunk_rows": 8192, "chunks": [(0, 8191), (8192, 16383), (16384, BIG - 1)]}
    assert [c["has_bloom"] for c in columns] == [False, True, False, False]
    assert columns[0]["statistics"] == group["column_statistics"][0]
    # the small first row group has no zone maps
    assert all(c["zone_map"] is None for c in native.read_row_group_metadata(image, 0)["columns"])


# values of one column, its type, the expected "sum", ndv, ndv_exact and sketch length (None: no sketch)
STATISTICS = [
    ([-5], Type.INT64, -5, None, None, 1),  # high word -1, low word 2**64 - 5
    ([2**63], Type.UINT64, 2**63, None, None, 1),  # high word 0: positive
    ([2**64 - 1] * 2, Type.UINT64, 2**65 - 2, 1, True, 1),
    ([-2**63] * 2, Type.INT64, -2**64, 1, True, 1),
    ([1, 2, 1, 2, 3], Type.INT64, 9, 3, True, 3),  # value-ordered: an exact count
    (list(range(1000)), Type.INT64, 499500, None, None, 32),  # not value-ordered: no count
    ([True, False, None], Type.BOOL, 0, None, None, None),
]


@pytest.mark.parametrize("values, type_, total, ndv, exact, sketch", STATISTICS,
                         ids=[str(s[2]) for s in STATISTICS])
def test_statistics_values(values, type_, total, ndv, exact, sketch):
    image = native.write_morsel(int_morsel(values, type_=type_), read_acceleration=True)
    statistics = native.read_metadata(image)["row_groups"][0]["column_statistics"][0]
    assert statistics["sum"] == total
    assert (statistics["ndv"], statistics["ndv_exact"]) == (ndv, exact)
    if sketch is None:
        assert statistics["sketch"] is None and not statistics["flags"] & 0x100
    else:
        assert len(statistics["sketch"]) == sketch
        assert all(0 <= h < 2**64 for h in statistics["sketch"])


def test_statistics_of_many_row_groups():
    """Row groups whose statistics repeat, change and come back, with values
    past 2**63 and below 0: each row group shows its own statistics, equal to
    those its own footer gives, and a sketch list of its own."""
    unsigned = [2**64 - 1, 2**63, 5, 2**63]
    morsels = [Morsel({"u": ambrel.vector(values, Type.UINT64), "i": ambrel.vector(signed, Type.INT64)})
               for values, signed in ((unsigned, [-7, 3, -7, 3]), (unsigned[:2], [-2**63, 1]))]
    order = [0, 0, 1, 0, 0]
    writer = native.TevraWriter(read_acceleration=True)
    for k in order:
        writer.add_row_group(morsels[k])
    image = writer.finish()
    groups = native.read_metadata(image)["row_groups"]
    expected = [native.read_metadata(native.write_morsel(morsels[k], read_acceleration=True))
                ["row_groups"][0]["column_statistics"] for k in order]
    assert [g["column_statistics"] for g in groups] == expected
    for r, g in enumerate(groups):
        columns = native.read_row_group_metadata(image, r)["columns"]
        assert [c["statistics"] for c in columns] == g["column_statistics"]
    assert expected[0] != expected[2] and max(expected[0][0]["sketch"]) >= 2**63
    sketches = [s["sketch"] for g in groups for s in g["column_statistics"]]
    assert len(set(map(id, sketches))) == len(sketches)
    sketches[0].append(1)
    assert groups[1]["column_statistics"][0]["sketch"] == expected[1][0]["sketch"]


def test_an_estimated_distinct_count():
    names = Morsel({"s": ambrel.vector(["value %d" % i for i in range(20000)], Type.STRING_60)})
    statistics = native.read_metadata(native.write_morsel(names, read_acceleration=True))
    statistics = statistics["row_groups"][0]["column_statistics"][0]
    assert statistics["ndv_exact"] is False and 19000 < statistics["ndv"] < 21000


def patched_statistics(flags, ndv):
    """A one-column file whose only statistics entry is rewritten with these
    flags and ndv and a sketch header of no hashes."""
    image = native.write_morsel(int_morsel([1, 2, 1]), read_acceleration=True)
    entry = native.read_metadata(image)["row_groups"][0]["column_statistics"][0]
    _, footer = file_footer(image)
    start = len(footer) - 4 - (64 + 8 * len(entry["sketch"]))  # the last entry of the statistics table
    record = bytearray(footer[start + 4:start + 60])
    struct.pack_into("<I", record, 0, flags)
    struct.pack_into("<Q", record, 48, ndv)
    footer = footer[:start] + struct.pack("<I", 64) + bytes(record) + struct.pack("<II", 32, 0)
    return native.read_metadata(with_file_footer(image, footer))["row_groups"][0]["column_statistics"][0]


# flags stored, the dictionary's ndv, ndv_exact and sketch
STORED_FLAGS = [
    (0x40, 7, False, None),
    (0x40 | 0x80, 7, True, None),
    (0x80, None, None, None),  # exactness means nothing without a count
    (0x100, None, None, []),
    (0, None, None, None),
]


@pytest.mark.parametrize("flags, ndv, exact, sketch", STORED_FLAGS, ids=[hex(f[0]) for f in STORED_FLAGS])
def test_statistics_follow_the_stored_flags(flags, ndv, exact, sketch):
    statistics = patched_statistics(flags, 7)
    assert list(statistics) == STATISTICS_KEYS
    assert statistics == {"flags": flags, "min_ordinal": 1, "max_ordinal": 2, "null_count": 0, "sum": 4,
                          "ndv": ndv, "ndv_exact": exact, "sketch": sketch}


def test_names_and_writer_tag_decoding():
    class Encoded:
        def encode(self, encoding):
            return b"\xffok"

    image = native.write_morsel(Morsel([(b"bad\xff", ambrel.vector([1], Type.INT8))]))
    for call in (lambda: native.read_metadata(image), lambda: native.read_row_group_metadata(image, 0)):
        with pytest.raises(UnicodeDecodeError):
            call()
    assert native.read_morsel(image, 0).names == (b"bad\xff",)
    tagged = native.write_morsel(int_morsel([1]), writer_tag=Encoded())
    assert native.read_metadata(tagged)["writer_tag"] == "\ufffdok"


def test_a_parent_name_is_decoded_before_its_children():
    # The element column is named after its parent: both names are invalid
    # UTF-8, and the parent's is the one reported.
    image = native.write_morsel(Morsel([(b"bad\xff", ambrel.vector([[1]], Type.ARRAY, element_type=Type.INT16))]))
    for call in (native.read_metadata, lambda i: native.read_row_group_metadata(i, 0)):
        with pytest.raises(UnicodeDecodeError) as caught:
            call(image)
        assert caught.value.object == b"bad\xff"


@functools.lru_cache(maxsize=None)
def file_with_a_renamed_row_group():
    """A file whose schema has the column "id", INT64, and whose one row group
    has it in its own footer as "ix", UINT64, both checksums resealed."""
    image = bytearray(native.write_morsel(int_morsel([-1, 2], name="id")))
    group = native.read_metadata(image)["row_groups"][0]
    footer_at, footer_bytes = group["footer_offset"], group["footer_bytes"]
    entry = footer_at + 48  # the column's ColumnDirectoryEntry, after the 48-byte header and an empty writer tag
    assert image[entry + 80:entry + 82] == b"id"  # its name follows the 80-byte entry
    image[entry + 80:entry + 82] = b"ix"
    struct.pack_into("<I", image, entry + 8, int(Type.UINT64))  # type
    _, file_footer_bytes = file_footer(image)
    directory = bytearray(file_footer_bytes)
    # footer_checksum of row group 0's directory entry, after the 56-byte header and an empty writer tag
    struct.pack_into("<Q", directory, 56 + 40, xxh3_64(image[footer_at:footer_at + footer_bytes]))
    return with_file_footer(image, bytes(directory))


# columns asked for, the names and values read or the message raised
OWN_FOOTER_READS = [
    (None, (("ix",), [2**64 - 1, 2])),
    (["ix"], (("ix",), [2**64 - 1, 2])),
    (["id"], "Malformed: requested column 'id' is not in this file"),  # the schema's name
]


@pytest.mark.parametrize("columns, expected", OWN_FOOTER_READS, ids=["all", "own name", "schema name"])
def test_a_row_group_is_read_as_its_own_footer_describes_it(columns, expected):
    image = file_with_a_renamed_row_group()
    schema = native.read_metadata(image)["columns"]
    assert [(c["name"], c["type"]) for c in schema] == [("id", Type.INT64)]
    if isinstance(expected, str):
        with pytest.raises(native.TevraError) as caught:
            native.read_morsel(image, 0, columns)
        assert str(caught.value) == expected
        return
    morsel = native.read_morsel(image, 0, columns)
    assert morsel.names == expected[0]
    assert morsel[expected[0][0]].type == Type.UINT64
    assert morsel[expected[0][0]].to_pylist() == expected[1]


# --- probing and locating ------------------------------------------------------

FILE = native.write_morsel(int_morsel([1, 2, 3]))
FOOTER_OFFSET, FOOTER = file_footer(FILE)

# head bytes, the version or the (code, message) raised
PROBES = [
    (FILE[:8], 2),
    (FILE, 2),
    (b"TEVR\x09\x00\xff\xff", 9),
    (FILE[:7], ("Truncated", "probe_version: need at least 8 bytes, got 7")),
    (b"TEVX\x02\x00\x00\x00", ("NotTevra", "probe_version: not a .tevra file (magic mismatch)")),
]


@pytest.mark.parametrize("head, expected", PROBES, ids=[repr(p[0][:8]) for p in PROBES])
def test_probe_version(head, expected):
    if isinstance(expected, int):
        assert native.probe_version(head) == expected
        return
    with pytest.raises(native.TevraError) as caught:
        native.probe_version(head)
    assert (caught.value.code, str(caught.value)) == (expected[0], f"{expected[0]}: {expected[1]}")


# tail bytes, object size, the (offset, nbytes) or the (code, message) raised
EXTENTS = [
    (FILE[-24:], len(FILE), (FOOTER_OFFSET, len(FOOTER))),
    (FILE[-100:], len(FILE), (FOOTER_OFFSET, len(FOOTER))),  # only the last 24 bytes count
    (FILE[-23:], len(FILE), ("Truncated", "footer_extent: need the last 24 bytes, got 23")),
    (FILE[-24:], 95, ("Truncated", "footer_extent: object is 95 bytes; the smallest well-formed .tevra file is 96")),
    (FILE[-24:-4] + b"TEVX", len(FILE), ("NotTevra", "not a .tevra file (tail magic mismatch)")),
]


@pytest.mark.parametrize("tail, size, expected", EXTENTS, ids=[str(i) for i in range(len(EXTENTS))])
def test_footer_extent(tail, size, expected):
    if isinstance(expected[0], int):
        result = native.footer_extent(tail, size)
        assert type(result) is tuple and result == expected
        return
    with pytest.raises(native.TevraError) as caught:
        native.footer_extent(tail, size)
    assert (caught.value.code, str(caught.value)) == (expected[0], f"{expected[0]}: {expected[1]}")


def test_a_damaged_footer_fails_every_read():
    image = bytearray(FILE)
    image[FOOTER_OFFSET + 8] ^= 0x01  # low byte of the file footer's row_count
    for call in (native.read_metadata, lambda i: native.read_row_group_metadata(i, 0),
                 lambda i: native.read_morsel(i, 0)):
        with pytest.raises(native.TevraError) as caught:
            call(image)
        assert caught.value.code == "ChecksumMismatch"
        assert str(caught.value).startswith("ChecksumMismatch: footer checksum mismatch: recorded ")


def test_damaged_data_is_noticed_only_by_the_data_read():
    image = bytearray(FILE)
    image[64] ^= 0x01  # the first data section's first byte
    assert native.read_metadata(image) == native.read_metadata(FILE)
    with pytest.raises(native.TevraError) as caught:
        native.read_morsel(image, 0)
    assert caught.value.code == "ChecksumMismatch"


def disagree(version, endianness, checksum):
    return (f"head and tail disagree (version 2/{version}, endianness 0/{endianness}, checksum 0/{checksum}) "
            "\u2014 the file is inconsistent with itself")


# A file whose value 2 is followed by 3: cut twelve bytes after the 2, its
# last 24 bytes hold 2, 0 and 0 where a tail holds the version, byte order
# and checksum, and 3 where it holds the magic.
TWO_THEN_THREE = native.write_morsel(int_morsel([0] * 10 + [2, 3]))
AGREEING_CUT = TWO_THEN_THREE.index(struct.pack("<qq", 2, 3)) + 12

# the bytes read, the code and message of every read (past 96 bytes the
# last 24 are taken for the tail and compared with the head first)
CUT_OR_EXTENDED = [
    (FILE[:96], "Malformed", disagree(0, 0, 0)),
    (FILE[:97], "Malformed", disagree(0, 0, 3)),
    (FILE[:len(FILE) // 2], "Malformed", disagree(256, 0, 0)),
    (FILE[:-24], "Malformed", disagree(0, 0, 97)),  # the tail cut off whole
    (FILE[:-1], "Malformed", disagree(589, 0, 0)),
    (FILE + b"\0", "Malformed", disagree(0, 0, 0)),
    (FILE + b"x" * 100, "Malformed", disagree(30840, 120, 120)),
    (TWO_THEN_THREE[:AGREEING_CUT], "NotTevra", "not a .tevra file (tail magic mismatch)"),
    (FILE[:95], "Truncated", "object is 95 bytes; the smallest well-formed .tevra file is 96"),
]


@pytest.mark.parametrize("image, code, message", CUT_OR_EXTENDED, ids=[str(len(c[0])) for c in CUT_OR_EXTENDED])
def test_a_file_cut_short_or_extended(image, code, message):
    for call in (native.read_metadata, lambda i: native.read_row_group_metadata(i, 0),
                 lambda i: native.read_morsel(i, 0)):
        with pytest.raises(native.TevraError) as caught:
            call(image)
        assert (caught.value.code, str(caught.value)) == (code, f"{code}: {message}")


def test_a_file_with_another_appended_is_read_by_the_last_tail():
    assert native.read_metadata(FILE + TWO_THEN_THREE) == native.read_metadata(TWO_THEN_THREE)


def with_rows(column, rows):
    """A one-column file of `column` whose row counts (the column's length,
    and data_length where it equals the length) say `rows`, both checksums
    resealed. Neither column stores a value per row, so no section disagrees."""
    image = bytearray(native.write_morsel(Morsel({"a": column})))
    group = native.read_metadata(image)["row_groups"][0]
    footer_at, footer_bytes = group["footer_offset"], group["footer_bytes"]
    entry = footer_at + 48  # the column's ColumnDirectoryEntry, after the 48-byte header and an empty writer tag
    struct.pack_into("<Q", image, footer_at, rows)  # the row group footer's row_count
    struct.pack_into("<I", image, entry + 16, rows)  # length
    if column.data_length == column.length:
        struct.pack_into("<I", image, entry + 20, rows)  # data_length
    _, directory = file_footer(image)
    directory = bytearray(directory)
    struct.pack_into("<Q", directory, 8, rows)  # the file's row_count
    struct.pack_into("<Q", directory, 56, rows)  # row group 0's row_count, after the 56-byte header
    struct.pack_into("<Q", directory, 56 + 40, xxh3_64(image[footer_at:footer_at + footer_bytes]))
    return with_file_footer(image, bytes(directory))


# the column, its selection kind as stored (1 identity, 0 constant)
WITHOUT_CODES = [
    (ambrel.all_null(3), 1),
    (ambrel.vector([7, 7, 7], Type.INT8, selection="constant"), 0),
]


@pytest.mark.parametrize("rows", [2**31 + 1, 2**32 - 1])
@pytest.mark.parametrize("column, kind", WITHOUT_CODES, ids=["identity", "constant"])
def test_a_column_without_codes_reads_back_at_most_2_to_the_31_rows(column, kind, rows):
    # The shared selection holds at most 2^31 entries: a longer one is refused
    # before anything is allocated, whatever memory is free.
    image = with_rows(column, rows)
    described = native.read_row_group_metadata(image, 0)["columns"][0]
    assert (described["selection_kind"], described["length"]) == (kind, rows)
    with pytest.raises(MemoryError) as caught:
        native.read_morsel(image, 0)
    assert str(caught.value) == "std::bad_alloc"


# --- docstrings ------------------------------------------------------------------

DOCSTRINGS = {
    "probe_version": [
        "Format/version probe on the first bytes of a file (needs >= 8 bytes).",
        "Succeeds for versions this build cannot read \u2014 dispatch on the result. Raises TevraError(NotTevra) "
        "when the bytes are not a tevra file.",
    ],
    "footer_extent": [
        "Given the last 24 bytes of an object (the file tail) and its total size, return (offset, nbytes) of the "
        "footer \u2014 the tail-then-footer remote read path.",
    ],
    "read_metadata": [
        "Parse the FILE footer only \u2014 cheap; touches no data region and no row group footer.",
        "Returns a dict: version, row_count (the file TOTAL), file_uuid, created_at_unix_us, writer_tag, columns "
        "(the schema: identity and type), and row_groups \u2014 each carrying its row count, its byte extents, "
        "and its per-column statistics.",
        "Those statistics are what makes this the pruning call: a reader decides which row groups it wants from "
        "this one read, then pays for only their directories via read_row_group_metadata().",
    ],
    "read_row_group_metadata": [
        "Parse ONE row group's own footer: per-column lengths, encoding shape, byte extents, zone maps and blooms.",
        "Separate from read_metadata() because it is the expensive half \u2014 a row group directory is tens of "
        "kilobytes on a wide schema, and a pruning reader should never pay it for a row group it has already "
        "excluded.",
    ],
    "read_morsel": [
        "Reconstruct ONE row group as a Morsel. `columns` narrows to those identities (a missing name is an "
        "error, not a silently absent column).",
        "`row_group` is required and has no default: a default of 0 would silently read one row group of a "
        "packed file and hand back a perfectly well-formed morsel holding a fraction of the data.",
    ],
}


@pytest.mark.parametrize("name", list(DOCSTRINGS))
def test_docstrings(name):
    assert paragraphs(getattr(native, name).__doc__) == DOCSTRINGS[name]
