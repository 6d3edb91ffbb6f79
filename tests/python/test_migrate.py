"""migrate of layout-version-1 files: the result is the file write_morsel makes
of the same rows, under the posture given, with the source's identity and
field identifiers; refusals from the rewrite come back as TevraError.

The module writes only version 2, so the version-1 files are put together
here, record by record, from the layout: the records of version 2 without
the cluster spec, with 36-byte section entries and a string column's slots
kept whole in one section."""
import struct

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type
from support import xxh3_64

# --- layout-version-1 files ------------------------------------------------------

KIND_DATA, KIND_VALIDITY, KIND_SLOTS, KIND_ARENA = 1, 3, 4, 5
IDENTITY = 1  # selection kind
DENSE_FLAGS = 0x03  # SEL_IDENTITY | SEL_PERMUTATION, as a dense vector carries them


def _sections(type_, values):
    """The (kind, plain bytes) sections of a dense column, and its string fields
    (slot_count, arena_used). None marks a null row."""
    sections = []
    fields = (0, 0)
    if type_ == Type.INT64:
        sections.append((KIND_DATA, b"".join(struct.pack("<q", v or 0) for v in values)))
    else:  # STRING_60: 16-byte slots (length, then inline bytes or prefix, 0, arena offset)
        slots, arena = bytearray(), bytearray()
        for v in values:
            payload = v or b""
            if len(payload) <= 12:
                slots += struct.pack("<I", len(payload)) + payload.ljust(12, b"\0")
            else:
                slots += struct.pack("<I4sII", len(payload), payload[:4], 0, len(arena))
                arena += payload
        sections.append((KIND_SLOTS, bytes(slots)))
        if arena:
            sections.append((KIND_ARENA, bytes(arena)))
        fields = (len(values), len(arena))
    if None in values:
        sections.append((KIND_VALIDITY, ambrel.validity_bitmap([v is not None for v in values])))
    return sections, fields


def v1_file(row_groups, field_ids=None, uuid=bytes(16), created_at=0, writer_tag=b""):
    """A layout-version-1 file; each row group a list of (name, type, values)
    columns, INT64 or STRING_60 (bytes), stored dense and PLAIN."""
    image = bytearray(struct.pack("<4sHBBQ", b"TEVR", 1, 0, 0, 0))
    directory = []
    first_row = 0
    for columns in row_groups:
        rows = len(columns[0][2])
        byte_offset = len(image)
        entries, section_entries = [], []
        laid_out = [_sections(type_, values) for _, type_, values in columns]
        index_at = sum(len(s) for s, _ in laid_out)  # every index slice is empty, after the data
        for (name, type_, values), (sections, (slot_count, arena_used)), field_id in zip(
                columns, laid_out, field_ids or [0] * len(columns)):
            first = len(section_entries)
            for kind, plain in sections:
                image += bytes(-len(image) % 64)
                section_entries.append(struct.pack("<HHQQQQ", kind, 0, len(image), len(plain), len(plain),
                                                   xxh3_64(plain)))
                image += plain
            entries.append(struct.pack("<IIIBBBBIIIIIIQQQB3xIII", field_id, len(name), type_, DENSE_FLAGS, 0,
                                       IDENTITY, 0, rows, rows, 0, first, len(sections), 0, slot_count,
                                       arena_used, arena_used, 0, index_at, 0, 0) + name.encode())
        byte_bytes = len(image) - byte_offset
        footer = (struct.pack("<QII16sQII", rows, len(columns), len(section_entries), uuid, created_at,
                              len(writer_tag), 0) + writer_tag + b"".join(entries) + b"".join(section_entries))
        directory.append(struct.pack("<QQQQQQII", rows, first_row, byte_offset, byte_bytes, len(image),
                                     xxh3_64(footer), len(footer), 0))
        image += footer
        first_row += rows
    columns = row_groups[0]
    schema = b"".join(struct.pack("<IIIB3xI", field_id, len(name), type_, 0, 0) + name.encode()
                      for (name, type_, _), field_id in zip(columns, field_ids or [0] * len(columns)))
    footer = (struct.pack("<4sHHQII16sQII", b"TVNI", 1, 0, first_row, len(row_groups), len(columns), uuid,
                          created_at, len(writer_tag), 0)
              + writer_tag + b"".join(directory) + schema  # no cluster spec in version 1
              + bytes(4 * len(row_groups) * len(columns)))  # no statistics
    return bytes(image + footer + struct.pack("<IQHBBI4s", len(footer), xxh3_64(footer), 1, 0, 0, 0, b"TEVR"))


def morsel_of(columns):
    return Morsel({name: ambrel.vector(values, type_) for name, type_, values in columns})


# --- tests ---------------------------------------------------------------------------

KNOWN = [("x", Type.INT64, [-7, 0, 1234567890123])]


def test_the_known_answer_becomes_the_430_byte_file():
    source = v1_file([KNOWN])
    assert len(source) == 414
    migrated = native.migrate(source, read_acceleration=False)
    assert len(migrated) == 430
    assert migrated == native.write_morsel(morsel_of(KNOWN))


POSTURES = [
    {},  # read acceleration on by default
    {"read_acceleration": False, "codec": "lz4"},
    {"read_acceleration": True, "codec": "zstd", "zstd_level": 3},
]
ROWS = [
    [("id", Type.INT64, [1, None, 3, 4]), ("tag", Type.STRING_60, [b"a", b"a payload longer than twelve", None, b""])],
    [("id", Type.INT64, [5, 6]), ("tag", Type.STRING_60, [b"b", b"another long payload here"])],
]


@pytest.mark.parametrize("posture", POSTURES, ids=["default", "spill-lz4", "zstd-3"])
def test_the_result_is_what_the_writer_makes_of_the_rows(posture):
    source = v1_file(ROWS, field_ids=[4, 9], created_at=1700000000000001, writer_tag="v1 \u2713".encode())
    migrated = native.migrate(source, **posture)
    writer = native.TevraWriter(read_acceleration=posture.get("read_acceleration", True),
                                codec=posture.get("codec", "none"), zstd_level=posture.get("zstd_level", 0),
                                field_ids=[4, 9], created_at_unix_us=1700000000000001, writer_tag="v1 \u2713")
    for columns in ROWS:
        writer.add_row_group(morsel_of(columns))
    assert migrated == writer.finish()
    for g, columns in enumerate(ROWS):
        back = native.read_morsel(migrated, g)
        assert [back[name].to_pylist() for name, _, _ in columns] == [values for _, _, values in columns]


def test_identity_and_field_ids_are_carried():
    uuid = bytes(range(1, 17))
    source = v1_file(ROWS, field_ids=[4, 9], uuid=uuid, created_at=42, writer_tag=b"old")
    assert native.read_metadata(source)["version"] == 1
    metadata = native.read_metadata(native.migrate(source))
    assert metadata["version"] == 2
    assert (metadata["file_uuid"], metadata["created_at_unix_us"], metadata["writer_tag"]) == (uuid, 42, "old")
    assert [(c["name"], c["field_id"]) for c in metadata["columns"]] == [("id", 4), ("tag", 9)]
    assert [g["row_count"] for g in metadata["row_groups"]] == [4, 2]


def test_refusals_from_the_rewrite():
    source = v1_file([KNOWN])
    with pytest.raises(native.TevraError) as caught:
        native.migrate(source, codec="zstd")
    assert (caught.value.code, str(caught.value)) == (
        "Malformed", "Malformed: codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22")
    damaged = bytearray(source)
    damaged[300] ^= 1  # inside the file footer
    with pytest.raises(native.TevraError) as caught:
        native.migrate(bytes(damaged))
    assert caught.value.code == "ChecksumMismatch"
