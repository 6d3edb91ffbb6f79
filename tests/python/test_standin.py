"""The ambrel stand-in: its binary interface (instance sizes, method tables,
exported functions), its builders for every physical type and selection
kind, the round trip through morsel_to_cxx / cxx_to_morsel, the logical type
descriptor each builder gives a column of any type, and raw vectors and
morsels for the library's error paths."""
import array
import ctypes
import gc
import threading

import pytest

import ambrel
import ambrel.morsels.morsel as morsel_module
import tevra.tevra_native as native
from ambrel import Elided, Morsel, Type
from support import CXX_TO_MORSEL, FIXED, LOGICAL, MORSEL_TO_CXX, every_type

_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def test_binary_interface():
    assert ambrel.Vector.__basicsize__ == 40
    assert ambrel.Morsel.__basicsize__ == 80
    for cls in (ambrel.Vector, ambrel.Morsel):
        table = vars(cls)["__pyx_vtable__"]
        assert type(table).__name__ == "PyCapsule" and _capsule_name(table) is None
    capi = morsel_module.__pyx_capi__
    assert {name: _capsule_name(c).decode() for name, c in capi.items()} == {
        "morsel_to_cxx": MORSEL_TO_CXX, "cxx_to_morsel": CXX_TO_MORSEL}


LONG = "long payload of twenty"  # 22 bytes: in the arena

EVERY_TYPE = every_type(LONG)

# selection kind, rows made from the two values a and b, data_length, flags, selection
SELECTIONS = [
    ("identity", lambda a, b: [a, None, b], 3, 0x03, [0, 1, 2]),
    ("constant", lambda a, b: [a, None, a], 1, 0x00, [0, 0, 0]),
    ("dict", lambda a, b: [b, a, None, b], 2, 0x00, [0, 1, 0, 0]),
]


def snapshot(v):
    return (v.type, v.length, v.data_length, v.flags, v.selection, v.validity, v.logical,
            v.data, v.string_header, v.slots, v.arena, v.to_pylist())


@pytest.mark.parametrize("selection, make_rows, data_length, flags, codes", SELECTIONS,
                         ids=[s[0] for s in SELECTIONS])
@pytest.mark.parametrize("type_, values, kwargs", EVERY_TYPE, ids=[t[0].name for t in EVERY_TYPE])
def test_every_type_round_trips(type_, values, kwargs, selection, make_rows, data_length, flags, codes):
    rows = make_rows(*values)
    v = ambrel.vector(rows, type_, selection=selection, **kwargs)
    expected_rows = [r.encode() if isinstance(r, str) else r for r in rows]
    assert v.to_pylist() == expected_rows
    assert (v.type, v.length, v.data_length, v.flags, v.selection) == (type_, len(rows), data_length, flags, codes)
    assert v.validity == ambrel.validity_bitmap([r is not None for r in rows])
    assert v.logical == kwargs.get("logical")
    m = Morsel({"c": v, "n": ambrel.vector(range(len(rows)), Type.INT32)})
    back = morsel_module._roundtrip(m)
    assert back.names == ("c", "n")
    assert snapshot(back["c"]) == snapshot(v)
    assert back["n"].to_pylist() == list(range(len(rows)))


def test_all_null():
    v = ambrel.vector([None, None], Type.ALL_NULL)
    back = morsel_module._roundtrip(Morsel({"z": v}))["z"]
    for x in (v, back):
        assert (x.type, x.length, x.data_length, x.flags, x.data, x.to_pylist()) == (101, 2, 2, 3, None, [None, None])


def test_string_layout():
    v = ambrel.vector(["ab", LONG, None, LONG], Type.STRING_60, selection="dict")
    assert v.string_header == {"slot_count": 2, "arena_used": 22, "arena_capacity": 22,
                               "payloads_elided": False, "type": 60}
    assert v.arena == LONG.encode()
    # length, then an inline payload zero padded; or 4 prefix bytes, word2, arena offset
    assert v.slots == (b"\x02\x00\x00\x00ab" + bytes(10)
                       + b"\x16\x00\x00\x00long" + bytes(4) + bytes(4))

    elided = ambrel.vector(["ab", LONG], Type.STRING_64, elided=True)
    assert elided.string_header["payloads_elided"] is True
    assert elided.arena is None and elided.string_header["arena_used"] == 0
    assert elided.slots[16:] == b"\x16\x00\x00\x00long" + bytes(4) + b"\xff\xff\xff\xff"
    assert elided.to_pylist() == [b"ab", Elided((22, b"long"))]
    assert morsel_module._roundtrip(Morsel({"e": elided}))["e"].to_pylist() == [b"ab", Elided((22, b"long"))]


def test_nested_arrays_and_element_lifetime():
    leaves = ambrel.vector([1, 2, 3, None], Type.INT64)
    inner = ambrel.array([0, 2, 2, 4], leaves)
    outer = ambrel.array([0, 1, 3], inner, validity=b"\x01", length=None)
    assert outer.to_pylist() == [[[1, 2]], None]
    assert outer.data == b"".join(i.to_bytes(4, "little") for i in (0, 1, 3))
    back = morsel_module._roundtrip(Morsel({"a": outer}))["a"]
    elements = back.elements
    del back, outer, inner, leaves
    gc.collect()
    assert elements.to_pylist() == [[1, 2], [], [3, None]]
    assert elements.elements.to_pylist() == [1, 2, 3, None]

    constant = ambrel.vector([[5, 6], [5, 6], None], Type.ARRAY, selection="constant", element_type=Type.INT8)
    assert constant.data_length == 1 and constant.to_pylist() == [[5, 6], [5, 6], None]
    # length + 1 offsets whatever the selection; those past the stored array repeat the last
    assert constant.data == b"".join(i.to_bytes(4, "little") for i in (0, 2, 2, 2))


def test_array_nesting_is_bounded():
    """ARRAYs nest at most 32 levels: the deepest is built, read and released on a
    256 KiB thread stack; one level more is refused by array() and raw()."""
    outcome = {}

    def deepest():
        v = ambrel.vector([7], Type.INT8)
        for _ in range(32):
            v = ambrel.array([0, 1], v)
        outcome["rows"] = v.to_pylist()
        outcome["refusals"] = []
        for build in (lambda: ambrel.array([0, 1], v), lambda: ambrel.raw(Type.ARRAY, 1, 1, elements=v)):
            try:
                build()
            except ValueError as refused:  # no traceback outlives the block to keep v
                outcome["refusals"].append(str(refused))
        del v
        outcome["released"] = True

    previous = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=deepest)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(previous)
    row = 7
    for _ in range(32):
        row = [row]
    assert outcome["rows"] == [row]
    assert outcome["refusals"] == ["elements nest 32 ARRAY levels; an ARRAY vector nests at most 32, itself included"] * 2
    assert outcome["released"]


def test_from_buffers_at_scale():
    n = 1_000_000
    values = array.array("q", range(n)).tobytes()
    validity = bytes([0xFE]) + b"\xff" * ((n + 7) // 8 - 1)  # row 0 null
    v = ambrel.from_buffer(Type.INT64, memoryview(values), validity=validity)
    assert (v.length, v.data_length, v.flags) == (n, n, 3)
    assert v.data == values and v.validity == validity
    rows = v.to_pylist()
    assert rows[0] is None and rows[1] == 1 and rows[-1] == n - 1

    codes = array.array("I", [(i * 7) % 1000 for i in range(n)])
    dictionary = array.array("d", [i / 2 for i in range(1000)]).tobytes()
    d = ambrel.from_buffer(Type.FLOAT64, dictionary, selection=codes.tobytes())
    assert (d.length, d.data_length, d.flags) == (n, 1000, 0)
    assert d.to_pylist()[:3] == [0.0, 3.5, 7.0]

    payload = b"".join(b"%020d" % i if i % 2 else b"%d" % i for i in range(n))
    offsets = [0]
    for i in range(n):
        offsets.append(offsets[-1] + (20 if i % 2 else len(b"%d" % i)))
    s = ambrel.strings(Type.STRING_60, array.array("I", offsets).tobytes(), payload)
    assert s.length == n and s.to_pylist()[n - 2:] == [b"%d" % (n - 2), b"%020d" % (n - 1)]


def test_builders_copy_their_input():
    data = bytearray(b"\x01\x02")
    v = ambrel.from_buffer(Type.INT8, data)
    data[0] = 9
    assert v.to_pylist() == [1, 2]


def test_bool_bitmaps():
    v = ambrel.from_buffer(Type.BOOL, b"\x05", 3)
    assert v.to_pylist() == [True, False, True]
    stored = ambrel.from_buffer(Type.BOOL, b"\x02", selection=[1, 1, 0], data_length=2)
    assert stored.to_pylist() == [True, True, False]


# the builder call, the exception, the message
REFUSALS = [
    (lambda: ambrel.from_buffer(Type.INT32, b"abc"), ValueError,
     "data holds 3 bytes, not a whole number of at most 2^32 - 1 values of 4 bytes"),
    (lambda: ambrel.from_buffer(Type.STRING_60, b""), ValueError,
     "from_buffer builds fixed-width and BOOL vectors; type 60 is not one"),
    (lambda: ambrel.from_buffer(Type.I64_40, bytes(8)), ValueError, "type 40 requires a logical type descriptor"),
    (lambda: ambrel.from_buffer(Type.FIXED_102, b"", logical={}), ValueError,
     "FIXED_102 needs a descriptor whose dimension is not 0"),
    (lambda: ambrel.from_buffer(Type.BOOL, b"\x01"), ValueError, "a BOOL vector needs data_length"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", selection=[0, 1]), ValueError,
     "selection[1] == 1 is out of range for data_length 1"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01\x02", 3, selection="constant"), ValueError,
     "a constant selection reads one stored value, not 2"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", selection="constant"), ValueError,
     "a constant selection needs length"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", 3), ValueError,
     "length (3) differs from the 1 stored values of an identity selection"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01" * 9, validity=b"\x01"), ValueError,
     "validity holds 1 bytes but 9 rows need 2"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01\x02", selection=[1, 0], flags=1), ValueError,
     "flags: SEL_IDENTITY needs an identity selection"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01\x02", selection=[1, 1], flags=2), ValueError,
     "flags: SEL_PERMUTATION needs every row to read its own stored value"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", selection=[-1]), OverflowError,
     "selection[0] == -1 is outside the unsigned 32-bit range"),
    # 2 x (2^32 - 65535) bytes times 2^31 + 32768 values is 2^64 + 65536: the
    # product would wrap to 65536 bytes
    (lambda: ambrel.from_buffer(Type.FIXED_102, bytes(65536), data_length=2**31 + 32768, selection=[2**31],
                                logical={"dimension": 2**32 - 65535}), ValueError,
     "2147516416 values of type 102 at 8589803522 bytes each exceed the largest buffer"),
    (lambda: ambrel.raw(Type.FIXED_102, 1, 2**31 + 32768, selection=[2**31], logical={"dimension": 2**32 - 65535}),
     ValueError, "2147516416 values of type 102 at 8589803522 bytes each exceed the largest buffer"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", logical={"bogus": 1}), ValueError,
     "logical: unknown key 'bogus'"),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x01", logical={"kind": 256}), ValueError,
     "logical: kind must be in [0, 255], got 256"),
    # every builder reads its descriptor, whatever the type
    (lambda: ambrel.strings(Type.STRING_60, [0], b"", logical={"bogus": 1}), ValueError,
     "logical: unknown key 'bogus'"),
    (lambda: ambrel.array([0], ambrel.vector([], Type.INT8), logical={"scale": -1}), ValueError,
     "logical: scale must be in [0, 255], got -1"),
    (lambda: ambrel.all_null(1, logical=[3]), TypeError, "logical must be a dict"),
    (lambda: ambrel.vector(["a"], Type.STRING_63, logical={"unit": 256}), ValueError,
     "logical: unit must be in [0, 255], got 256"),
    (lambda: ambrel.strings(Type.STRING_60, [0, 5, 3], b"abcde"), ValueError,
     "offsets are not monotonic at 2 (3 follows 5)"),
    (lambda: ambrel.strings(Type.STRING_60, [0, 9], b"abc"), ValueError, "offsets[1] == 9 is past the 3 payload bytes"),
    (lambda: ambrel.strings(Type.INT8, [0], b""), ValueError, "strings builds types 60, 63, 64 and 65, not 1"),
    (lambda: ambrel.array([0, 3], ambrel.vector([1, 2], Type.INT8)), ValueError,
     "offsets[1] == 3: offsets must be non-negative, non-decreasing and at most the 2 elements"),
    (lambda: ambrel.array([0, 1, 2], ambrel.vector([1, 2], Type.INT8), selection=[0]), ValueError,
     "an ARRAY vector holds length + 1 offsets, so data_length (2) cannot exceed length (1)"),
    (lambda: ambrel.array([0], 5), TypeError, "elements must be an ambrel Vector, not int"),
    (lambda: ambrel.vector([1, 2], Type.INT8, selection="constant"), ValueError,
     "a constant vector needs every non-null row to hold the same value"),
    (lambda: ambrel.vector([1, 2], Type.ALL_NULL), ValueError, "an ALL_NULL vector has only null rows"),
    (lambda: Morsel({"a": ambrel.vector([1, 2], Type.INT8), "b": ambrel.vector([1], Type.INT8)}), ValueError,
     "column 'b' has 1 rows but column 'a' has 2"),
    (lambda: Morsel({"a": 5}), TypeError, "a column must be an ambrel Vector, not int"),
    (lambda: Morsel({1: ambrel.vector([1], Type.INT8)}), TypeError, "a column name must be str or bytes, not int"),
    (lambda: Morsel({"a": ambrel.vector([1], Type.INT8)}, row_count=2), ValueError,
     "row_count is 2 but the columns have 1 rows"),
    (lambda: ambrel.Vector(), TypeError, "cannot create 'ambrel.vectors.vector.Vector' instances"),
    # the shared identity and zero selections hold at most 2^31 entries
    (lambda: ambrel.all_null(2**31 + 1), MemoryError, ""),
    (lambda: ambrel.from_buffer(Type.INT8, b"\x07", 2**31 + 1, selection="constant"), MemoryError, ""),
]


@pytest.mark.parametrize("build, error, text", REFUSALS, ids=[r[2][:40] for r in REFUSALS])
def test_builders_refuse_inconsistent_input(build, error, text):
    with pytest.raises(error) as caught:
        build()
    assert str(caught.value).startswith(text)


def test_codes_are_read_as_the_list_held_them():
    codes = []

    class Clears:
        def __index__(self):
            codes.clear()
            return 0

    codes.extend([Clears()] + [1] * 1000)
    v = ambrel.from_buffer(Type.INT8, b"\x01\x02", selection=codes)
    assert v.selection == [0] + [1] * 1000 and codes == []


I64 = (-2**63, 2**63 - 1)

# rows, type, builder keywords, the exception, its message. Out of range:
# each integer type just past each end; then the row counted among nulls,
# repeated values and the items of ARRAY rows.
VALUE_REFUSALS = [
    ([300], Type.INT8, {}, OverflowError, "row 0: 300 does not fit INT8 (-128 to 127)"),
    ([-129], Type.INT8, {}, OverflowError, "row 0: -129 does not fit INT8 (-128 to 127)"),
    ([2**15], Type.INT16, {}, OverflowError, "row 0: 32768 does not fit INT16 (-32768 to 32767)"),
    ([-2**31 - 1], Type.INT32, {}, OverflowError,
     "row 0: -2147483649 does not fit INT32 (-2147483648 to 2147483647)"),
    ([2**63], Type.INT64, {}, OverflowError, "row 0: 9223372036854775808 does not fit INT64 (%d to %d)" % I64),
    ([-2**63 - 1], Type.I64_5, {"logical": LOGICAL}, OverflowError,
     "row 0: -9223372036854775809 does not fit I64_5 (%d to %d)" % I64),
    ([2**31], Type.I32_30, {}, OverflowError, "row 0: 2147483648 does not fit I32_30 (-2147483648 to 2147483647)"),
    ([2**63], Type.I64_40, {"logical": LOGICAL}, OverflowError,
     "row 0: 9223372036854775808 does not fit I64_40 (%d to %d)" % I64),
    ([-2**31 - 1], Type.I32_41, {"logical": LOGICAL}, OverflowError,
     "row 0: -2147483649 does not fit I32_41 (-2147483648 to 2147483647)"),
    ([2**63], Type.I64_42, {"logical": LOGICAL}, OverflowError,
     "row 0: 9223372036854775808 does not fit I64_42 (%d to %d)" % I64),
    ([-2**127 - 1], Type.I128_103, {"logical": LOGICAL}, OverflowError,
     "row 0: %d does not fit I128_103 (%d to %d)" % (-2**127 - 1, -2**127, 2**127 - 1)),
    ([256], Type.UINT8, {}, OverflowError, "row 0: 256 does not fit UINT8 (0 to 255)"),
    ([-1], Type.UINT8, {}, OverflowError, "row 0: -1 does not fit UINT8 (0 to 255)"),
    ([2**16], Type.UINT16, {}, OverflowError, "row 0: 65536 does not fit UINT16 (0 to 65535)"),
    ([2**32], Type.UINT32, {}, OverflowError, "row 0: 4294967296 does not fit UINT32 (0 to 4294967295)"),
    ([2**64], Type.UINT64, {}, OverflowError,
     "row 0: 18446744073709551616 does not fit UINT64 (0 to 18446744073709551615)"),
    ([-1], Type.UINT64, {}, OverflowError, "row 0: -1 does not fit UINT64 (0 to 18446744073709551615)"),
    ([1e39], Type.FLOAT32, {}, OverflowError,
     "row 0: 1e+39 does not fit FLOAT32 (-3.4028234663852886e+38 to 3.4028234663852886e+38)"),
    ([-10**39], Type.FLOAT32, {}, OverflowError,
     "row 0: -1000000000000000000000000000000000000000 does not fit FLOAT32 "
     "(-3.4028234663852886e+38 to 3.4028234663852886e+38)"),
    ([10**309], Type.FLOAT64, {}, OverflowError,
     "row 0: 1000000000000000000000000000...00000000000000000000000000000 does not fit FLOAT64 "
     "(-1.7976931348623157e+308 to 1.7976931348623157e+308)"),
    ([(0, 2**63)], Type.INTERVAL, {}, OverflowError,
     "row 0: (0, 9223372036854775808) does not fit INTERVAL (months and microseconds each %d to %d)" % I64),
    ([None, 1, 300], Type.INT8, {}, OverflowError, "row 2: 300 does not fit INT8 (-128 to 127)"),
    ([1, 1, None, 300], Type.INT8, {"selection": "dict"}, OverflowError,
     "row 3: 300 does not fit INT8 (-128 to 127)"),
    ([None, 300, 300], Type.INT8, {"selection": "constant"}, OverflowError,
     "row 1: 300 does not fit INT8 (-128 to 127)"),
    ([[1], None, [2, 300]], Type.ARRAY, {"element_type": Type.INT8}, OverflowError,
     "row 2, item 1: 300 does not fit INT8 (-128 to 127)"),
    # Values of the wrong kind.
    (["1"], Type.INT64, {}, TypeError, "row 0: INT64 takes an int, not str '1'"),
    ([1, 1.5], Type.INT32, {}, TypeError, "row 1: INT32 takes an int, not float 1.5"),
    ([b"\x01"], Type.UINT8, {}, TypeError, "row 0: UINT8 takes an int, not bytes b'\\x01'"),
    ([1.0], Type.I128_103, {"logical": LOGICAL}, TypeError, "row 0: I128_103 takes an int, not float 1.0"),
    (["1.5"], Type.FLOAT64, {}, TypeError, "row 0: FLOAT64 takes a float or an int, not str '1.5'"),
    ([[1.0]], Type.FLOAT32, {}, TypeError, "row 0: FLOAT32 takes a float or an int, not list [1.0]"),
    ([1], Type.STRING_60, {}, TypeError, "row 0: STRING_60 takes str or bytes, not int 1"),
    ([5], Type.INTERVAL, {}, TypeError, "row 0: INTERVAL takes a pair of ints (months, microseconds), not int 5"),
    ([(1, 2, 3)], Type.INTERVAL, {}, TypeError,
     "row 0: INTERVAL takes a pair of ints (months, microseconds), not tuple (1, 2, 3)"),
    ([(1, 2.5)], Type.INTERVAL, {}, TypeError,
     "row 0: INTERVAL takes a pair of ints (months, microseconds), not tuple (1, 2.5)"),
    (["abcdef"], Type.FIXED_102, {"logical": FIXED}, TypeError, "row 0: FIXED_102 takes bytes, not str 'abcdef'"),
    ([6], Type.FIXED_102, {"logical": FIXED}, TypeError, "row 0: FIXED_102 takes bytes, not int 6"),
    ([b"abc"], Type.FIXED_102, {"logical": FIXED}, ValueError, "row 0: a FIXED_102 value must be 6 bytes, got 3"),
    ([[], 5], Type.ARRAY, {"element_type": Type.INT8}, TypeError, "row 1: ARRAY takes a list, not int 5"),
    ([["x"]], Type.ARRAY, {"element_type": Type.INT8}, TypeError, "row 0, item 0: INT8 takes an int, not str 'x'"),
]


@pytest.mark.parametrize("rows, type_, kwargs, error, text", VALUE_REFUSALS, ids=[r[4][:50] for r in VALUE_REFUSALS])
def test_vector_refuses_values_naming_the_row(rows, type_, kwargs, error, text):
    with pytest.raises(Exception) as caught:
        ambrel.vector(rows, type_, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == text


class Index:
    """An integer by __index__ only, as numpy's integers are."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# type, rows that are accepted, what the vector then holds
ACCEPTED = [
    (Type.INT8, [True, Index(-128), 127], [1, -128, 127]),
    (Type.UINT64, [Index(2**64 - 1), False], [2**64 - 1, 0]),
    (Type.FLOAT32, [2, Index(3), 3.4028234663852886e+38, float("-inf")], [2.0, 3.0, 3.4028234663852886e+38,
                                                                           float("-inf")]),
    (Type.FLOAT64, [2**1000, True, -0.0], [float(2**1000), 1.0, -0.0]),
    (Type.INTERVAL, [[Index(1), -2**63]], [(1, -2**63)]),
    (Type.STRING_60, [bytearray(b"ab"), memoryview(b"cd"), "\u00e9"], [b"ab", b"cd", "\u00e9".encode()]),
    (Type.BOOL, [1, 0, "x"], [True, False, True]),
]


@pytest.mark.parametrize("type_, rows, held", ACCEPTED, ids=[a[0].name for a in ACCEPTED])
def test_vector_takes_values_of_every_kind_a_type_holds(type_, rows, held):
    assert ambrel.vector(rows, type_).to_pylist() == held


def test_morsels():
    a = ambrel.vector([1, 2], Type.INT8)
    m = Morsel([("a", a), (b"b\xff", ambrel.vector(["x", "y"], Type.STRING_65))])
    assert (m.names, m.num_columns, m.row_count) == (("a", b"b\xff"), 2, 2)
    assert m[0].to_pylist() == m["a"].to_pylist() == m[-2].to_pylist() == [1, 2]
    assert m[b"b\xff"].to_pylist() == [b"x", b"y"]
    with pytest.raises(KeyError):
        m["zz"]
    with pytest.raises(IndexError):
        m[2]
    empty = Morsel(row_count=5)
    assert (empty.num_columns, empty.row_count) == (0, 5)
    assert morsel_module._roundtrip(empty).row_count == 5

    # A morsel handed out stays as it was when its Python object is rebuilt.
    shared = morsel_module._roundtrip(m)
    m.__init__({"z": ambrel.vector([7], Type.INT8)})
    assert m.names == ("z",) and shared.names == ("a", b"b\xff")


def test_raw_morsel():
    v2 = ambrel.vector([1, 2], Type.INT8)
    v3 = ambrel.vector([1, 2, 3], Type.INT8)
    m = ambrel.raw_morsel([v2, v3, v2], ["a", "b"], 9)
    back = morsel_module._roundtrip(m)
    assert (back.num_columns, back.names, back.row_count) == (3, ("a", "b"), 2)
    assert [c.length for c in back.columns] == [2, 3, 2]
    assert ambrel.raw_morsel([], [], 9).row_count == 9


# the raw vector, the error its values raise
RAW_UNREADABLE = [
    (lambda: ambrel.raw(Type.INT32, 3, 1, data=b"\x01\x00\x00\x00", selection=[0, 5, 0]),
     "selection[1] == 5 is out of range for data_length 1"),
    (lambda: ambrel.raw(Type.INT32, 2, 2), "vector of type 3 has 2 stored values but null data"),
    (lambda: ambrel.raw(Type.INT32, 2, 2, data=bytes(8), selection=None), "selection is null"),
    (lambda: ambrel.raw(Type.STRING_60, 1, 1, header=False), "vector of type 60 has 1 stored values but null data"),
    (lambda: ambrel.raw(Type.STRING_60, 1, 1, slot_count=1), "string vector has a null slot array"),
    (lambda: ambrel.raw(Type.STRING_60, 1, 2, slots=bytes(16)), "data_length 2 exceeds slot count 1"),
    (lambda: ambrel.raw(Type.STRING_60, 1, 1, slots=b"\x14" + bytes(15), arena=b"short"),
     "slot 0 spans arena bytes [0, 20) but only 5 are present"),
    (lambda: ambrel.raw(Type.ARRAY, 1, 1, data=b"\x00\x00\x00\x00\x01\x00\x00\x00"),
     "ARRAY vector has no element column"),
    (lambda: ambrel.raw(Type.ARRAY, 1, 1, data=b"\x00\x00\x00\x00\x05\x00\x00\x00",
                        elements=ambrel.vector([1], Type.INT8)),
     "ARRAY offsets [0, 5) do not lie within the 1 elements"),
    (lambda: ambrel.raw(Type.FIXED_102, 1, 1, data=b"ab"), "no fixed item width for physical type 102"),
    # the descriptor is unreachable without an owner
    (lambda: ambrel.raw(Type.FIXED_102, 1, 1, data=bytes(6), logical=FIXED, owner=False),
     "no fixed item width for physical type 102"),
]


@pytest.mark.parametrize("build, text", RAW_UNREADABLE, ids=[r[1][:40] for r in RAW_UNREADABLE])
def test_raw_vectors_survive_the_round_trip_and_refuse_to_read(build, text):
    v = build()
    back = morsel_module._roundtrip(Morsel({"r": v}))["r"]
    for x in (v, back):
        with pytest.raises(ValueError) as caught:
            x.to_pylist()
        assert str(caught.value) == text


def test_raw_vectors_are_what_they_say():
    v = ambrel.raw(Type.INT64, 4, 2, data=b"\x07", selection=[1], flags=0x44, logical=LOGICAL,
                   validity=b"")
    # padded: data to 2 values, selection to 4 rows, validity with set bits
    assert (v.type, v.length, v.data_length, v.flags) == (4, 4, 2, 0x44)
    assert v.data == b"\x07" + bytes(15) and v.selection == [1, 0, 0, 0] and v.validity == b"\xff"
    assert v.logical == LOGICAL and v.has_owner

    bare = ambrel.raw(Type.I64_40, 1, 1, data=bytes(8), logical=LOGICAL, owner=False)
    assert not bare.has_owner and bare.logical is None and bare.to_pylist() == [0]
    assert morsel_module._roundtrip(Morsel({"b": bare}))["b"].has_owner is False

    zero = ambrel.raw(Type.INT8, 3, 2, data=b"\x01\x02", selection="zero")
    assert (zero.selection, zero.flags, zero.to_pylist()) == ([0, 0, 0], 0, [1, 1, 1])

    s = ambrel.raw(Type.STRING_64, 1, 1, slots=b"\x14" + bytes(11) + b"\x00\x00\x00\x00", arena=b"",
                   arena_used=20, arena_capacity=64, elided=True)
    assert s.string_header == {"slot_count": 1, "arena_used": 20, "arena_capacity": 64,
                               "payloads_elided": True, "type": 64}
    assert s.arena == bytes(20)


# --- logical type descriptors -----------------------------------------------------

# Every field non-zero, so that a field lost on the way shows. Only FIXED_102
# reads its dimension (the item width: 2 x dimension bytes), and its values
# are 6 bytes long.
DESCRIPTOR = {"kind": 3, "unit": 2, "offset_minutes": -90, "precision": 18, "scale": 4, "dimension": 5}
FIXED_DESCRIPTOR = dict(DESCRIPTOR, dimension=3)
ELEMENT_DESCRIPTOR = {"kind": 7, "unit": 1, "offset_minutes": 60, "precision": 9, "scale": 2, "dimension": 11}
_STRING_TYPES = (Type.STRING_60, Type.STRING_63, Type.STRING_64, Type.STRING_65)

# physical type, two rows; every physical type once
DESCRIBED = [(t, values) for t, values, _ in EVERY_TYPE] + [(Type.ALL_NULL, [None, None])]


def descriptor_of(type_):
    return FIXED_DESCRIPTOR if type_ == Type.FIXED_102 else DESCRIPTOR


def from_its_buffers(type_, rows, logical):
    """The two rows built by the buffer builder that makes `type_`."""
    if type_ == Type.ALL_NULL:
        return ambrel.all_null(len(rows), logical=logical)
    if type_ in _STRING_TYPES:
        return ambrel.strings(type_, [0, len(rows[0]), len(rows[0]) + len(rows[1])], rows[0] + rows[1],
                              logical=logical)
    if type_ == Type.ARRAY:
        items = rows[0] + rows[1]
        elements = ambrel.from_buffer(Type.INT16, array.array("h", items).tobytes(), logical=ELEMENT_DESCRIPTOR)
        return ambrel.array([0, len(rows[0]), len(items)], elements, logical=logical)
    if type_ == Type.BOOL:
        return ambrel.from_buffer(type_, ambrel.validity_bitmap(rows), data_length=len(rows), logical=logical)
    # vector() encodes the values; from_buffer builds the column from them
    data = ambrel.vector(rows, type_, logical=logical).data
    return ambrel.from_buffer(type_, data, logical=logical)


def from_rows(type_, rows, logical):
    return ambrel.vector(rows, type_, logical=logical, element_type=Type.INT16, element_logical=ELEMENT_DESCRIPTOR)


def test_the_descriptor_table_covers_every_type():
    assert sorted(t for t, _ in DESCRIBED) == sorted(Type)


@pytest.mark.parametrize("read_acceleration", [False, True], ids=["spill", "for_storage"])
@pytest.mark.parametrize("build", [from_rows, from_its_buffers], ids=["vector", "buffers"])
@pytest.mark.parametrize("type_, rows", DESCRIBED, ids=[d[0].name for d in DESCRIBED])
def test_every_builder_gives_every_type_its_descriptor(type_, rows, build, read_acceleration):
    logical = descriptor_of(type_)
    v = build(type_, rows, logical)
    assert (v.type, v.logical) == (type_, logical)
    element_logicals = [ELEMENT_DESCRIPTOR] if type_ == Type.ARRAY else []
    image = native.write_morsel(Morsel({"c": v}), read_acceleration=read_acceleration)
    schema = native.read_metadata(image)["columns"][0]
    column = native.read_row_group_metadata(image, 0)["columns"][0]
    back = native.read_morsel(image, 0)["c"]
    for got in (schema, column):
        assert (got["type"], got["logical"]) == (type_, logical)
        assert [child["logical"] for child in got["children"]] == element_logicals
    assert (back.type, back.logical, back.to_pylist()) == (type_, logical, v.to_pylist())
    assert ([] if back.elements is None else [back.elements.logical]) == element_logicals
