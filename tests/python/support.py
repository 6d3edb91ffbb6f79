"""Helpers shared by the Python tests: fake ambrel packages for start-up and
bridge failures (run in subprocesses), XXH3-64 from the system's libxxhash
for re-sealing patched files, values of every physical type, small morsels,
and docstrings split into paragraphs."""
import ctypes
import json
import os
import struct
import subprocess
import sys
import textwrap

import ambrel
from ambrel import Morsel, Type

MORSEL_TO_CXX = "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *)"
CXX_TO_MORSEL = "struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )"

# --- fake ambrel packages ----------------------------------------------------

CAPSULES = '''
import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_anchor = ctypes.c_int(0)
_names = []

def capsule(name=None, pointer=None):
    """A capsule named `name` over `pointer` (default: a dummy, never called)."""
    if pointer is None:
        pointer = ctypes.addressof(_anchor)
    if name is None:
        return _new(pointer, None, None)
    text = ctypes.create_string_buffer(name.encode())
    _names.append(text)
    return _new(pointer, ctypes.addressof(text), None)
'''

GOOD_VECTOR = '''
from ambrel._capsules import capsule
class Vector:
    __slots__ = ("a", "b", "c")  # 40 bytes
Vector.__pyx_vtable__ = capsule()
'''

GOOD_MORSEL = f'''
from ambrel._capsules import capsule
class Morsel:
    __slots__ = tuple("abcdefgh")  # 80 bytes
Morsel.__pyx_vtable__ = capsule()
__pyx_capi__ = {{"morsel_to_cxx": capsule({MORSEL_TO_CXX!r}), "cxx_to_morsel": capsule({CXX_TO_MORSEL!r})}}
'''


def write_fake_ambrel(root, vector=GOOD_VECTOR, morsel=GOOD_MORSEL):
    package = root / "ambrel"
    for sub in ("", "vectors", "morsels"):
        (package / sub).mkdir(parents=True, exist_ok=True)
        (package / sub / "__init__.py").write_text("")
    (package / "_capsules.py").write_text(CAPSULES)
    if vector is not None:
        (package / "vectors" / "vector.py").write_text(textwrap.dedent(vector))
    if morsel is not None:
        (package / "morsels" / "morsel.py").write_text(textwrap.dedent(morsel))
    return root


def run_python(code, pythonpath=None, *args):
    """Runs `code` in a fresh interpreter; returns the JSON of its last line."""
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    done = subprocess.run([sys.executable, "-c", code, *args], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- file images ---------------------------------------------------------------

_xxhash = ctypes.CDLL("libxxhash.so.0")
_xxhash.XXH3_64bits.restype = ctypes.c_uint64
_xxhash.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

TAIL_BYTES = 24


def xxh3_64(data):
    data = bytes(data)
    return _xxhash.XXH3_64bits(data, len(data))


def file_footer(image):
    """(offset, bytes) of the file footer, as the tail declares it."""
    footer_bytes = struct.unpack_from("<I", image, len(image) - TAIL_BYTES)[0]
    offset = len(image) - TAIL_BYTES - footer_bytes
    return offset, bytes(image[offset:offset + footer_bytes])


def with_file_footer(image, footer):
    """`image` with its file footer replaced by `footer` and the tail re-sealed
    (footer_bytes and the footer's checksum)."""
    offset, _ = file_footer(image)
    tail = bytearray(image[-TAIL_BYTES:])
    struct.pack_into("<IQ", tail, 0, len(footer), xxh3_64(footer))
    return bytes(image[:offset]) + footer + bytes(tail)


# --- values of every physical type ----------------------------------------------

LOGICAL = {"kind": 3, "unit": 2, "offset_minutes": -90, "precision": 18, "scale": 4, "dimension": 0}
FIXED = {"kind": 9, "unit": 0, "offset_minutes": 0, "precision": 0, "scale": 0, "dimension": 3}


def every_type(long_payload):
    """(physical type, two distinct non-null values, extra builder keywords)
    for every physical type; `long_payload` is a str of more than 12 bytes."""
    return [
        (Type.INT8, [-128, 127], {}),
        (Type.INT16, [-32768, 7], {}),
        (Type.INT32, [-2**31, 2**31 - 1], {}),
        (Type.INT64, [-2**63, 2**63 - 1], {}),
        (Type.I64_5, [1, -5], {"logical": LOGICAL}),
        (Type.FLOAT32, [1.5, -0.25], {}),
        (Type.FLOAT64, [1e300, -0.0], {}),
        (Type.I32_30, [3, -3], {}),
        (Type.I64_40, [40, -40], {"logical": LOGICAL}),
        (Type.I32_41, [41, -41], {"logical": LOGICAL}),
        (Type.I64_42, [42, -42], {"logical": LOGICAL}),
        (Type.INTERVAL, [(1, -2), (-3, 4)], {}),
        (Type.BOOL, [True, False], {}),
        (Type.STRING_60, [b"short", b"\x00\xff"], {}),
        (Type.STRING_63, [long_payload.encode(), b"x" * 13], {}),
        (Type.STRING_64, [b"", long_payload.encode()], {}),
        (Type.STRING_65, [b"twelve bytes", b"thirteen byte"], {}),
        (Type.ARRAY, [[1, 2, 3], []], {"element_type": Type.INT16}),
        (Type.FIXED_102, [b"abcdef", b"\x00" * 6], {"logical": FIXED}),
        (Type.I128_103, [-2**127, 2**127 - 1], {"logical": LOGICAL}),
        (Type.UINT8, [0, 255], {}),
        (Type.UINT16, [0, 65535], {}),
        (Type.UINT32, [0, 2**32 - 1], {}),
        (Type.UINT64, [0, 2**64 - 1], {}),
    ]


# --- morsels ----------------------------------------------------------------------

def int_morsel(values, name="a", type_=Type.INT64):
    return Morsel({name: ambrel.vector(values, type_)})


def sample_morsel(start=0, rows=4):
    """Three columns: ints with a null, short and long strings, arrays."""
    ids = [start + i if i % 3 != 1 else None for i in range(rows)]
    tags = [("tag-%d" % (i % 2)) * (1 + i % 3 * 5) for i in range(rows)]
    lists = [[i, i + 1] if i % 2 else [] for i in range(rows)]
    return Morsel({
        "id": ambrel.vector(ids, Type.INT64),
        "tag": ambrel.vector(tags, Type.STRING_60),
        "list": ambrel.vector(lists, Type.ARRAY, element_type=Type.INT32),
    })


# --- docstrings -------------------------------------------------------------------

def paragraphs(text):
    """The paragraphs of `text`, white space folded."""
    return [" ".join(p.split()) for p in text.split("\n\n")]
