"""write_morsel and migrate: the write keywords and their conversion order,
the postures they choose, the library's refusals, and the one-shot file."""
import decimal

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type
from support import CXX_TO_MORSEL, GOOD_VECTOR, MORSEL_TO_CXX, int_morsel, run_python, sample_morsel, \
    write_fake_ambrel

MORSEL = sample_morsel()
STRINGS = Morsel({"a": ambrel.vector(["x", "y"], Type.STRING_60), "b": ambrel.vector(["z", "w"], Type.STRING_60),
                  "n": ambrel.vector([1, 2], Type.INT32)})


def column_facts(image):
    """Per top-level column of row group 0: (field_id, statistics present, has_bloom)."""
    return [(c["field_id"], c["statistics"] is not None, c["has_bloom"])
            for c in native.read_row_group_metadata(image, 0)["columns"]]


def test_defaults_write_the_spill_posture():
    image = native.write_morsel(MORSEL)
    metadata = native.read_metadata(image)
    assert metadata["version"] == 2 and metadata["row_count"] == 4 and len(metadata["row_groups"]) == 1
    assert (metadata["file_uuid"], metadata["created_at_unix_us"], metadata["writer_tag"]) == (bytes(16), 0, "")
    assert metadata["row_groups"][0]["column_statistics"] == [None] * 4
    assert column_facts(image) == [(0, False, False)] * 3
    assert all(c["zone_map"] is None for c in native.read_row_group_metadata(image, 0)["columns"])
    # the defaults spelled out give the same bytes; writing twice too
    assert native.write_morsel(MORSEL, read_acceleration=False, codec="none", zstd_level=0, bloom_columns=None,
                               bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0,
                               writer_tag="") == image == native.write_morsel(MORSEL)


def test_identity_and_field_ids_reach_the_file():
    image = native.write_morsel(MORSEL, field_ids=(7, 4294967295, 2.7), created_at_unix_us=2**64 - 1,
                                writer_tag="caf\u00e9")
    metadata = native.read_metadata(image)
    assert [c["field_id"] for c in metadata["columns"]] == [7, 4294967295, 2]
    assert (metadata["created_at_unix_us"], metadata["writer_tag"]) == (2**64 - 1, "caf\u00e9")


# created_at_unix_us as given, as stored: truncated toward zero
CREATED_AT = [(5.9, 5), (-0.5, 0), (decimal.Decimal("7.9"), 7)]


@pytest.mark.parametrize("value, stored", CREATED_AT, ids=[repr(c[0]) for c in CREATED_AT])
def test_created_at_is_truncated_toward_zero(value, stored):
    image = native.write_morsel(MORSEL, created_at_unix_us=value)
    assert native.read_metadata(image)["created_at_unix_us"] == stored


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


# read_acceleration as given, whether statistics are written
TRUTH = [(True, True), (1, True), ("x", True), ([0], True), (Truthy(True), True),
         (False, False), (None, False), (0, False), ("", False), (Truthy(False), False)]


@pytest.mark.parametrize("value, accelerated", TRUTH, ids=[repr(t[0]) for t in TRUTH])
def test_read_acceleration_is_a_truth_value(value, accelerated):
    assert column_facts(native.write_morsel(MORSEL, read_acceleration=value)) == [(0, accelerated, False)] * 3


# bloom_columns as given (with read acceleration), has_bloom per column a, b, n
BLOOMS = [
    (["a"], [True, False, False]),
    (("b", "a", "a"), [True, True, False]),
    ("ab", [True, True, False]),  # a str names its characters
    (iter(["n", "zz"]), [False, False, False]),  # only string columns get one; unknown names are ignored
    ([], [False, False, False]),
]


@pytest.mark.parametrize("names, blooms", BLOOMS, ids=[repr(b[0]) for b in BLOOMS])
def test_bloom_columns(names, blooms):
    image = native.write_morsel(STRINGS, read_acceleration=True, bloom_columns=names)
    assert [c["has_bloom"] for c in native.read_row_group_metadata(image, 0)["columns"]] == blooms


def test_a_string_column_of_no_rows_gets_no_bloom_filter():
    empty = Morsel({"s": ambrel.vector([], Type.STRING_60)})
    image = native.write_morsel(empty, read_acceleration=True, bloom_columns=["s"])
    assert native.read_row_group_metadata(image, 0)["columns"][0]["has_bloom"] is False


# 5000 distinct strings: the rate changes the filter's size
MANY_STRINGS = Morsel({"s": ambrel.vector(["value %d" % i for i in range(5000)], Type.STRING_60)})

# bloom_false_positive_rate, whether the file is the default rate's (0.05)
BLOOM_RATES = [(0.05, True), (0, True), (-1, True), (1, True), (2, True), (float("nan"), True),
               (float("inf"), True), (float("-inf"), True), (0.01, False), (0.5, False)]


@pytest.mark.parametrize("rate, as_default", BLOOM_RATES, ids=[repr(r[0]) for r in BLOOM_RATES])
def test_a_rate_outside_0_to_1_gives_the_default_filters(rate, as_default):
    def write(**keywords):
        return native.write_morsel(MANY_STRINGS, read_acceleration=True, bloom_columns=["s"], **keywords)

    assert (write(bloom_false_positive_rate=rate) == write()) is as_default


def test_codecs_and_levels():
    column = Morsel({"a": ambrel.vector([i % 10 for i in range(50000)], Type.INT64)})
    plain = native.write_morsel(column)
    for codec, level in (("zstd", 1), ("zstd", 22), ("zstd", 3.9), ("lz4", 0)):
        image = native.write_morsel(column, codec=codec, zstd_level=level)
        assert len(image) < len(plain)
        assert native.read_morsel(image, 0).to_pydict() == column.to_pydict()
    # 3.9 is level 3
    assert native.write_morsel(column, codec="zstd", zstd_level=3.9) == \
        native.write_morsel(column, codec="zstd", zstd_level=3)


class Encoded:
    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        return self.result


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth")

    def __iter__(self):
        raise ZeroDivisionError("iteration")


ZSTD_ZERO = "codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22"
NOT_ZSTD = "zstd_level is {} but the selected codec is not zstd \u2014 the level would be ignored"

# write keywords, the exception, its text (None: not checked)
REFUSALS = [
    ({"codec": "gzip"}, ValueError, "unknown section codec 'gzip' \u2014 expected 'none', 'zstd' or 'lz4'"),
    ({"codec": "ZSTD"}, ValueError, "unknown section codec 'ZSTD' \u2014 expected 'none', 'zstd' or 'lz4'"),
    ({"codec": None}, ValueError, "unknown section codec None \u2014 expected 'none', 'zstd' or 'lz4'"),
    ({"codec": b"lz4"}, ValueError, "unknown section codec b'lz4' \u2014 expected 'none', 'zstd' or 'lz4'"),
    ({"read_acceleration": Exploding()}, ZeroDivisionError, "truth"),
    ({"zstd_level": "3"}, TypeError, "an integer is required"),
    ({"codec": "zstd", "zstd_level": 2**31}, OverflowError, "value too large to convert to int"),
    ({"codec": "zstd", "zstd_level": -2**31 - 1}, OverflowError, "value too large to convert to int"),
    ({"bloom_false_positive_rate": "0.1"}, TypeError, "must be real number, not str"),
    ({"created_at_unix_us": -1}, OverflowError, "can't convert negative value to uint64_t"),
    ({"created_at_unix_us": 2**64}, OverflowError, None),
    ({"created_at_unix_us": "1"}, TypeError, "an integer is required"),
    ({"writer_tag": b"tag"}, AttributeError, "'bytes' object has no attribute 'encode'"),
    ({"writer_tag": None}, AttributeError, "'NoneType' object has no attribute 'encode'"),
    ({"writer_tag": "\ud800"}, UnicodeEncodeError, None),
    ({"writer_tag": Encoded("text")}, TypeError, "expected bytes, str found"),
    ({"bloom_columns": 5}, TypeError, "'int' object is not iterable"),
    ({"bloom_columns": ["a", b"b"]}, AttributeError, "'bytes' object has no attribute 'encode'"),
    ({"bloom_columns": Exploding()}, ZeroDivisionError, "iteration"),
    ({"field_ids": 5}, TypeError, "'int' object is not iterable"),
    ({"field_ids": [1, -1, 2]}, OverflowError, "can't convert negative value to uint32_t"),
    ({"field_ids": [1, 2**32, 2]}, OverflowError, "value too large to convert to uint32_t"),
    ({"field_ids": ["1", 2, 3]}, TypeError, "an integer is required"),
    # the library's refusals
    ({"codec": "zstd"}, native.TevraError, "Malformed: " + ZSTD_ZERO),
    ({"codec": "zstd", "zstd_level": 23}, native.TevraError,
     "Malformed: codec is zstd but zstd_level is 23 \u2014 zstd levels run 1 to 22"),
    ({"zstd_level": 3}, native.TevraError, "Malformed: " + NOT_ZSTD.format(3)),
    ({"codec": "lz4", "zstd_level": -1}, native.TevraError, "Malformed: " + NOT_ZSTD.format(-1)),
    ({"field_ids": [1, 2]}, native.TevraError,
     "Malformed: 2 field_ids for 3 columns \u2014 a partially assigned schema is worse than an unassigned one"),
    # one keyword wrong after another: the first in conversion order is reported
    ({"codec": "gzip", "zstd_level": "x", "read_acceleration": Exploding()}, ValueError,
     "unknown section codec 'gzip' \u2014 expected 'none', 'zstd' or 'lz4'"),
    ({"read_acceleration": Exploding(), "zstd_level": "x"}, ZeroDivisionError, "truth"),
    ({"zstd_level": "x", "bloom_false_positive_rate": "x"}, TypeError, "an integer is required"),
    ({"bloom_false_positive_rate": "x", "created_at_unix_us": -1}, TypeError, "must be real number, not str"),
    ({"created_at_unix_us": -1, "writer_tag": b""}, OverflowError, "can't convert negative value to uint64_t"),
    ({"writer_tag": b"", "bloom_columns": 5}, AttributeError, "'bytes' object has no attribute 'encode'"),
    ({"bloom_columns": 5, "field_ids": 5}, TypeError, "'int' object is not iterable"),
    ({"field_ids": [-1], "zstd_level": 3}, OverflowError, "can't convert negative value to uint32_t"),
]


@pytest.mark.parametrize("keywords, error, text", REFUSALS, ids=[str(r[0]) for r in REFUSALS])
def test_write_keyword_refusals(keywords, error, text):
    calls = [lambda: native.write_morsel(MORSEL, **keywords)]
    if not (error is native.TevraError and "field_ids" in keywords):  # checked per row group
        calls.append(lambda: native.TevraWriter(**keywords))
    for call in calls:
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error
        if text is not None:
            assert str(caught.value) == text


def test_codec_is_compared_with_python_equality():
    class Lz4Name:
        def __eq__(self, other):
            return other == "lz4"

    class Confused:
        def __eq__(self, other):
            raise KeyError("compared")

    assert native.write_morsel(MORSEL, codec=Lz4Name()) == native.write_morsel(MORSEL, codec="lz4")
    with pytest.raises(KeyError):
        native.write_morsel(MORSEL, codec=Confused())


def test_lists_changed_while_they_are_walked():
    class ClearingId:
        def __init__(self, holder):
            self.holder = holder

        def __int__(self):
            self.holder.clear()  # drops the list's reference to this item
            return 9

    ids = []
    ids.extend([ClearingId(ids), 2, 3])
    with pytest.raises(native.TevraError, match="1 field_ids for 3 columns"):
        native.write_morsel(MORSEL, field_ids=ids)
    names = []
    names.append(type("Name", (), {"encode": lambda self, e: names.append("b") or b"a"})())
    image = native.write_morsel(STRINGS, read_acceleration=True, bloom_columns=names)
    assert [c["has_bloom"] for c in native.read_row_group_metadata(image, 0)["columns"]] == [True, True, False]


def test_write_morsel_refuses_what_is_no_morsel():
    class SubMorsel(Morsel):
        pass

    assert native.write_morsel(SubMorsel({"a": ambrel.vector([1], Type.INT8)})) == \
        native.write_morsel(int_morsel([1], type_=Type.INT8))
    with pytest.raises(TypeError) as caught:
        native.write_morsel(None)
    assert str(caught.value) == \
        "Argument 'morsel' has incorrect type (expected ambrel.morsels.morsel.Morsel, got NoneType)"


def test_the_library_refuses_an_inconsistent_morsel():
    broken = ambrel.raw_morsel([ambrel.vector([1], Type.INT8)] * 3, ["a", "b"])
    with pytest.raises(native.TevraError) as caught:
        native.write_morsel(broken)
    assert (caught.value.code, str(caught.value)) == ("Malformed", "Malformed: 3 columns but 2 names")


# --- an empty result from the ambrel bridge --------------------------------------

EMPTY_BRIDGE_MORSEL = f'''
import ctypes
from ambrel._capsules import capsule

class Morsel:
    __slots__ = tuple("abcdefgh")  # 80 bytes
Morsel.__pyx_vtable__ = capsule()

# morsel_to_cxx returns a std::shared_ptr by value, that is through the hidden
# result pointer it receives first and returns; this one leaves it empty.
@ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
def _empty(result, morsel):
    ctypes.memset(result, 0, 16)
    return result

__pyx_capi__ = {{"morsel_to_cxx": capsule({MORSEL_TO_CXX!r}, ctypes.cast(_empty, ctypes.c_void_p).value),
                "cxx_to_morsel": capsule({CXX_TO_MORSEL!r})}}
'''


def test_an_empty_morsel_from_the_bridge_is_refused(tmp_path):
    code = '''
import json
import tevra.tevra_native as native
from ambrel.morsels.morsel import Morsel
report = []
for call in (native.write_morsel, native.TevraWriter().add_row_group):
    try:
        call(Morsel())
        report.append(None)
    except BaseException as e:
        report.append([type(e).__name__, str(e)])
print(json.dumps(report))
'''
    report = run_python(code, write_fake_ambrel(tmp_path, GOOD_VECTOR, EMPTY_BRIDGE_MORSEL))
    assert report == [["SystemError", "ambrel morsel_to_cxx returned no morsel and set no error"]] * 2


# --- migrate -------------------------------------------------------------------------

V2 = native.write_morsel(MORSEL)
ADVICE_V0 = ("file is v0 but this build reads v1..v2. Migrate it forward one version at a time using the retained "
             "tevra binaries: run the binary that writes v1 first, then each version up to v2 (2 migration steps "
             "in total). No single binary can do this in one hop.")
ADVICE_V3 = ("file is v3 but this build writes v2 and reads v1..v2. The file is NEWER than this build \u2014 "
             "upgrade tevra; no retained older binary can read it.")

# source bytes, keywords, the code and message raised
MIGRATE_REFUSALS = [
    (b"", {}, "Truncated", "probe_version: need at least 8 bytes, got 0"),
    (V2[:7], {}, "Truncated", "probe_version: need at least 8 bytes, got 7"),
    (b"XXXXXXXX", {}, "NotTevra", "probe_version: not a .tevra file (magic mismatch)"),
    (V2, {}, "Malformed", "file is already version 2; there is nothing to migrate"),
    (V2[:8], {"codec": "zstd"}, "Malformed", "file is already version 2; there is nothing to migrate"),
    (b"TEVR\x00\x00\x00\x00", {}, "UnsupportedVersion", ADVICE_V0),
    (b"TEVR\x03\x00\x00\x00", {}, "UnsupportedVersion", ADVICE_V3),
]


@pytest.mark.parametrize("source, keywords, code, message", MIGRATE_REFUSALS, ids=[m[3][:30] for m in MIGRATE_REFUSALS])
def test_migrate_refusals(source, keywords, code, message):
    with pytest.raises(native.TevraError) as caught:
        native.migrate(source, **keywords)
    assert (caught.value.code, str(caught.value)) == (code, f"{code}: {message}")


def test_migrate_argument_refusals():
    with pytest.raises(TypeError) as caught:
        native.migrate(None)
    assert str(caught.value) == "Argument 'file' must not be None"
    # the keywords are converted before the library runs
    with pytest.raises(ValueError, match="unknown section codec 'gzip'"):
        native.migrate(V2, codec="gzip")
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        native.migrate(V2, zstd_level=2**40)


# --- docstrings --------------------------------------------------------------------

WRITE_MORSEL_DOC = (
    "Serialize a ambrel Morsel to .tevra bytes.\n"
    "\n"
    "    read_acceleration=True enables value ordering + statistics + zone maps\n"
    "    (the writer's for_storage posture); the default is the spill posture.\n"
    "\n"
    "    codec selects the per-section general-purpose compressor: \"none\" (the\n"
    "    default), \"zstd\" (ratio-first, and the only one zstd_level applies to), or\n"
    "    \"lz4\" (read-first \u2014 ~70% of zstd's ratio decoding ~2.7x faster). A\n"
    "    zstd_level given without codec=\"zstd\" is an error rather than a silently\n"
    "    ignored argument.\n"
    "    ")
MIGRATE_DOC = (
    "Rewrite a version-(N-1) .tevra file as version N, returning the bytes.\n"
    "\n"
    "    One hop only, per the format's migration contract (format): a build\n"
    "    migrates exactly its predecessor version. Provenance (file uuid, creation\n"
    "    time, writer tag, field ids) is carried from the source file; the posture\n"
    "    arguments here choose the REWRITE's encoding exactly as write_morsel's do.\n"
    "    A file already at the current version is refused \u2014 there is nothing to\n"
    "    migrate, and silently copying it would misreport what happened.\n"
    "    ")


def test_docstrings_and_signatures():
    import inspect

    assert native.write_morsel.__doc__ == WRITE_MORSEL_DOC
    assert native.migrate.__doc__ == MIGRATE_DOC
    assert str(inspect.signature(native.write_morsel)) == (
        "(morsel, *, read_acceleration=False, codec='none', zstd_level=0, bloom_columns=None, "
        "bloom_false_positive_rate=0.05, field_ids=None, created_at_unix_us=0, writer_tag='')")
    assert str(inspect.signature(native.migrate)) == "(file, *, read_acceleration=True, codec='none', zstd_level=0)"
    assert str(inspect.signature(native.read_morsel)) == "(file, row_group, columns=None)"
