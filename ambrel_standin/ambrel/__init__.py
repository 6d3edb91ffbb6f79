"""A small stand-in for the ambrel vector package, written for tevra's tests.

Vectors (ambrel.vectors.vector.Vector) and morsels (ambrel.morsels.morsel.Morsel)
share the vector model's native records with tevra. Build vectors from Python
lists with vector(), from little-endian buffers with from_buffer(), strings()
and array(), all-null ones with all_null(), and deliberately inconsistent ones
with raw(); build morsels with Morsel({name: vector, ...}) or raw_morsel().
Every vector builder takes logical=, the column's logical type descriptor,
and the vector carries it whatever its type.
ARRAY vectors nest at most 32 levels deep, themselves included (as deep as
a file can hold); array() and raw() refuse deeper ones with ValueError.
"""
import enum
import operator
import reprlib
import struct
import sys

from ambrel.vectors.vector import Elided, Vector, all_null, array, from_buffer, raw, strings
from ambrel.morsels.morsel import Morsel
from ambrel.morsels.morsel import raw as raw_morsel

__all__ = [
    "Type", "Vector", "Morsel", "Elided", "vector", "from_buffer", "strings", "array",
    "all_null", "raw", "raw_morsel", "validity_bitmap",
]


class Type(enum.IntEnum):
    """Physical type codes (AmbrelType)."""
    INT8 = 1
    INT16 = 2
    INT32 = 3
    INT64 = 4
    I64_5 = 5
    FLOAT32 = 20
    FLOAT64 = 21
    I32_30 = 30
    I64_40 = 40
    I32_41 = 41
    I64_42 = 42
    INTERVAL = 43
    BOOL = 50
    STRING_60 = 60
    STRING_63 = 63
    STRING_64 = 64
    STRING_65 = 65
    ARRAY = 80
    ALL_NULL = 101
    FIXED_102 = 102
    I128_103 = 103
    UINT8 = 104
    UINT16 = 105
    UINT32 = 106
    UINT64 = 107


SEL_IDENTITY = 0x01
SEL_PERMUTATION = 0x02

_STRUCT_FORMATS = {
    Type.INT8: "b", Type.INT16: "h", Type.INT32: "i", Type.INT64: "q", Type.I64_5: "q",
    Type.FLOAT32: "f", Type.FLOAT64: "d", Type.I32_30: "i", Type.I64_40: "q", Type.I32_41: "i",
    Type.I64_42: "q", Type.INTERVAL: "qq", Type.UINT8: "B", Type.UINT16: "H", Type.UINT32: "I",
    Type.UINT64: "Q",
}
_STRING_TYPES = (Type.STRING_60, Type.STRING_63, Type.STRING_64, Type.STRING_65)


def validity_bitmap(valid):
    """The bitmap (least significant bit first, set = valid) of a sequence of truth values."""
    bits = bytearray((len(valid) + 7) // 8)
    for row, ok in enumerate(valid):
        if ok:
            bits[row >> 3] |= 1 << (row & 7)
    return bytes(bits)


# The range of each integer type: (smallest, largest).
_INT_RANGES = {
    type_: ((-(1 << (8 * struct.calcsize(f) - 1)), (1 << (8 * struct.calcsize(f) - 1)) - 1) if f.islower()
            else (0, (1 << (8 * struct.calcsize(f))) - 1))
    for type_, f in _STRUCT_FORMATS.items() if f in ("b", "h", "i", "q", "B", "H", "I", "Q")
}
_INT_RANGES[Type.I128_103] = (-(1 << 127), (1 << 127) - 1)
# The largest finite magnitude of each float type.
_FLOAT_LIMITS = {Type.FLOAT32: struct.unpack("<f", b"\xff\xff\x7f\x7f")[0], Type.FLOAT64: sys.float_info.max}

_short = reprlib.Repr()
_short.maxstring = _short.maxother = 40
_short.maxlong = 60


def _kind_error(where, type_, wanted, value):
    return TypeError(f"{where}: {type_.name} takes {wanted}, not {type(value).__name__} {_short.repr(value)}")


def _integer(type_, value, where):
    """value as an int in the range of type_ (an integer type or INTERVAL's fields)."""
    try:
        number = operator.index(value)
    except TypeError:
        raise _kind_error(where, type_, "an int", value) from None
    low, high = _INT_RANGES[type_]
    if not low <= number <= high:
        raise OverflowError(f"{where}: {_short.repr(number)} does not fit {type_.name} ({low} to {high})")
    return number


def _encode(type_, value, logical, where):
    """The little-endian bytes of one stored value (strings: the payload).
    A value of the wrong kind raises TypeError, one outside the type's range
    OverflowError; both name the row (`where`)."""
    if type_ in _STRING_TYPES:
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        raise _kind_error(where, type_, "str or bytes", value)
    if type_ == Type.I128_103:
        return _integer(type_, value, where).to_bytes(16, "little", signed=True)
    if type_ == Type.FIXED_102:
        if isinstance(value, (str, int)):  # bytes() would encode one and zero-fill for the other
            raise _kind_error(where, type_, "bytes", value)
        try:
            value = bytes(value)
        except TypeError:
            raise _kind_error(where, type_, "bytes", value) from None
        except ValueError as e:
            raise ValueError(f"{where}: {e}") from None
        width = 2 * (logical or {}).get("dimension", 0)
        if len(value) != width:
            raise ValueError(f"{where}: a FIXED_102 value must be {width} bytes, got {len(value)}")
        return value
    if type_ == Type.INTERVAL:
        try:
            months, micros = value
        except (TypeError, ValueError):
            raise _kind_error(where, type_, "a pair of ints (months, microseconds)", value) from None
        try:
            pair = [_integer(Type.INT64, field, where) for field in (months, micros)]
        except TypeError:
            raise _kind_error(where, type_, "a pair of ints (months, microseconds)", value) from None
        except OverflowError:
            low, high = _INT_RANGES[Type.INT64]
            raise OverflowError(f"{where}: {_short.repr(value)} does not fit INTERVAL "
                                f"(months and microseconds each {low} to {high})") from None
        return struct.pack("<qq", *pair)
    if type_ == Type.BOOL:
        return b"\x01" if value else b"\x00"
    if type_ in _FLOAT_LIMITS:
        try:
            # An int goes through float() here: struct would report one too
            # large for a double as a value of the wrong kind.
            number = value
            if not isinstance(value, float) and hasattr(type(value), "__index__"):
                number = float(operator.index(value))
            return struct.pack("<" + _STRUCT_FORMATS[type_], number)
        except struct.error:
            raise _kind_error(where, type_, "a float or an int", value) from None
        except OverflowError:
            limit = _FLOAT_LIMITS[type_]
            raise OverflowError(f"{where}: {_short.repr(value)} does not fit {type_.name} "
                                f"({-limit!r} to {limit!r})") from None
    return struct.pack("<" + _STRUCT_FORMATS[type_], _integer(type_, value, where))


def _zero(type_, logical):
    if type_ in _STRING_TYPES:
        return b""
    if type_ == Type.FIXED_102:
        return bytes(2 * (logical or {}).get("dimension", 0))
    if type_ == Type.INTERVAL:
        return (0, 0)
    if type_ == Type.BOOL:
        return False
    if type_ == Type.ARRAY:
        return []
    return 0


def vector(values, type, *, selection="identity", logical=None, elided=False,
           element_type=None, element_logical=None, flags=None):
    """A vector from row values, None marking a null row.

    selection: "identity" (each row stores its value), "constant" (one stored
    value that every non-null row equals) or "dict" (the distinct values in
    order of first appearance, with a stored selection). For ARRAY the rows are
    lists (built over one element vector of element_type); strings are str
    (stored as UTF-8) or bytes.

    logical: the column's logical type descriptor, a dict with some of the
    keys kind, unit, offset_minutes, precision, scale and dimension (missing
    keys are 0), for a vector of any type; an ARRAY's elements take theirs
    from element_logical.

    A value of the wrong kind raises TypeError and one outside the type's
    range OverflowError, each naming the row: "row 0: 300 does not fit INT8
    (-128 to 127)".
    """
    return _vector(values, type, "row {}".format, selection=selection, logical=logical, elided=elided,
                   element_type=element_type, element_logical=element_logical, flags=flags)


def _vector(values, type, where, *, selection, logical, elided, element_type, element_logical, flags):
    """vector(), with `where(i)` naming value i in messages (a row, or an item
    of an ARRAY row)."""
    type_ = Type(type)
    rows = list(values)
    if type_ == Type.ALL_NULL:
        if any(v is not None for v in rows):
            raise ValueError("an ALL_NULL vector has only null rows")
        return all_null(len(rows), logical=logical, flags=flags)
    valid = [v is not None for v in rows]
    validity = None if all(valid) else validity_bitmap(valid)
    zero = _zero(type_, logical)

    def key(v, row):
        return repr(v) if type_ == Type.ARRAY else _encode(type_, v, logical, where(row))

    # stored_at[p]: the row whose value stored value p is (its first row in a dictionary)
    if selection == "identity":
        stored = [zero if v is None else v for v in rows]
        stored_at = list(range(len(rows)))
        codes = None
    elif selection == "constant":
        present = [(row, v) for row, v in enumerate(rows) if v is not None]
        if len({key(v, row) for row, v in present}) > 1:
            raise ValueError("a constant vector needs every non-null row to hold the same value")
        stored_at, stored = ([present[0][0]], [present[0][1]]) if present else ([0], [zero])
        codes = "constant"
    elif selection == "dict":
        positions = {}
        stored = []
        stored_at = []
        codes = []
        for row, v in enumerate(rows):
            if v is None:
                codes.append(0)
                continue
            k = key(v, row)
            if k not in positions:
                positions[k] = len(stored)
                stored.append(v)
                stored_at.append(row)
            codes.append(positions[k])
        if not stored:
            stored = [zero]
            stored_at = [0]
    else:
        raise ValueError('selection must be "identity", "constant" or "dict"')

    length = len(rows)
    if type_ in _STRING_TYPES:
        payloads = [_encode(type_, v, logical, where(row)) for row, v in zip(stored_at, stored)]
        offsets = [0]
        for p in payloads:
            offsets.append(offsets[-1] + len(p))
        return strings(type_, offsets, b"".join(payloads), length, selection=codes,
                       validity=validity, elided=elided, logical=logical, flags=flags)
    if type_ == Type.ARRAY:
        if element_type is None:
            raise ValueError("an ARRAY vector needs element_type")
        offsets = [0]
        flat = []
        items_at = []
        for row, items in zip(stored_at, stored):
            try:
                items = list(items)
            except TypeError:
                raise _kind_error(where(row), type_, "a list", items) from None
            items_at.extend(f"{where(row)}, item {i}" for i in range(len(items)))
            flat.extend(items)
            offsets.append(len(flat))
        elements = _vector(flat, element_type, items_at.__getitem__, selection="identity", logical=element_logical,
                           elided=False, element_type=None, element_logical=None, flags=None)
        return array(offsets, elements, length, selection=codes, validity=validity, logical=logical,
                     flags=flags)
    if type_ == Type.BOOL:
        data = validity_bitmap(stored)
        return from_buffer(type_, data, length, selection=codes, data_length=len(stored),
                           validity=validity, logical=logical, flags=flags)
    data = b"".join(_encode(type_, v, logical, where(row)) for row, v in zip(stored_at, stored))
    return from_buffer(type_, data, length, selection=codes, validity=validity,
                       logical=logical, flags=flags)
