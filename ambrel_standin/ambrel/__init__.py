"""A small stand-in for the ambrel vector package, written for tevra's tests.

Vectors (ambrel.vectors.vector.Vector) and morsels (ambrel.morsels.morsel.Morsel)
share the vector model's native records with tevra. Build vectors from Python
lists with vector(), from little-endian buffers with from_buffer(), strings()
and array(), all-null ones with all_null(), and deliberately inconsistent ones
with raw(); build morsels with Morsel({name: vector, ...}) or raw_morsel().
ARRAY vectors nest at most 32 levels deep, themselves included (as deep as
a file can hold); array() and raw() refuse deeper ones with ValueError.
"""
import enum
import struct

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


def _encode(type_, value, logical):
    """The little-endian bytes of one stored value (strings: the payload)."""
    if type_ in _STRING_TYPES:
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value)
        raise TypeError(f"a string value must be str or bytes, not {type(value).__name__}")
    if type_ == Type.I128_103:
        return value.to_bytes(16, "little", signed=True)
    if type_ == Type.FIXED_102:
        value = bytes(value)
        width = 2 * (logical or {}).get("dimension", 0)
        if len(value) != width:
            raise ValueError(f"a FIXED_102 value must be {width} bytes, got {len(value)}")
        return value
    if type_ == Type.INTERVAL:
        return struct.pack("<qq", *value)
    if type_ == Type.BOOL:
        return b"\x01" if value else b"\x00"
    return struct.pack("<" + _STRUCT_FORMATS[type_], value)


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
    """
    type_ = Type(type)
    rows = list(values)
    if type_ == Type.ALL_NULL:
        if any(v is not None for v in rows):
            raise ValueError("an ALL_NULL vector has only null rows")
        return all_null(len(rows), flags=flags)
    valid = [v is not None for v in rows]
    validity = None if all(valid) else validity_bitmap(valid)
    zero = _zero(type_, logical)

    def key(v):
        return repr(v) if type_ == Type.ARRAY else _encode(type_, v, logical)

    if selection == "identity":
        stored = [zero if v is None else v for v in rows]
        codes = None
    elif selection == "constant":
        present = [v for v in rows if v is not None]
        if len({key(v) for v in present}) > 1:
            raise ValueError("a constant vector needs every non-null row to hold the same value")
        stored = [present[0] if present else zero]
        codes = "constant"
    elif selection == "dict":
        positions = {}
        stored = []
        codes = []
        for v in rows:
            if v is None:
                codes.append(0)
                continue
            k = key(v)
            if k not in positions:
                positions[k] = len(stored)
                stored.append(v)
            codes.append(positions[k])
        if not stored:
            stored = [zero]
    else:
        raise ValueError('selection must be "identity", "constant" or "dict"')

    length = len(rows)
    if type_ in _STRING_TYPES:
        payloads = [_encode(type_, v, logical) for v in stored]
        offsets = [0]
        for p in payloads:
            offsets.append(offsets[-1] + len(p))
        return strings(type_, offsets, b"".join(payloads), length, selection=codes,
                       validity=validity, elided=elided, flags=flags)
    if type_ == Type.ARRAY:
        if element_type is None:
            raise ValueError("an ARRAY vector needs element_type")
        offsets = [0]
        flat = []
        for items in stored:
            flat.extend(items)
            offsets.append(len(flat))
        elements = vector(flat, element_type, logical=element_logical)
        return array(offsets, elements, length, selection=codes, validity=validity, flags=flags)
    if type_ == Type.BOOL:
        data = validity_bitmap(stored)
        return from_buffer(type_, data, length, selection=codes, data_length=len(stored),
                           validity=validity, logical=logical, flags=flags)
    data = b"".join(_encode(type_, v, logical) for v in stored)
    return from_buffer(type_, data, length, selection=codes, validity=validity,
                       logical=logical, flags=flags)
