"""Start-up of tevra.tevra_native: the module object, TevraError, _CODE_NAMES,
_check, the translation of C++ exceptions, and the import failures against
faulty ambrel packages (each in a subprocess of its own)."""
import builtins
import importlib
import json
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Type

SOURCE = "tevra/src/tevra_native"
MORSEL_TO_CXX = "std::shared_ptr<CxxMorsel>  (struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *)"
CXX_TO_MORSEL = "struct __pyx_obj_6ambrel_7morsels_6morsel_Morsel *(std::shared_ptr<CxxMorsel> )"
CODE_NAMES = {
    1: "NotTevra", 2: "Truncated", 3: "UnsupportedVersion", 4: "WrongEndianness",
    5: "UnknownChecksum", 6: "ChecksumMismatch", 7: "Malformed", 8: "UnsupportedSection",
    9: "UnsupportedEncoding", 10: "UnsupportedType", 11: "OutOfMemory",
}


def frames(exc):
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)]


# --- the module object ------------------------------------------------------

def test_import_again_returns_the_same_module_without_running_start_up():
    error_type = native.TevraError
    assert importlib.import_module("tevra.tevra_native") is native
    del sys.modules["tevra.tevra_native"]
    again = importlib.import_module("tevra.tevra_native")
    assert again is native
    assert again.TevraError is error_type  # start-up did not build a new one


def test_namespace():
    assert native.__doc__ is None
    assert native.__builtins__ is builtins
    assert native.__name__ == "tevra.tevra_native"
    assert native.__package__ == "tevra"
    assert native.__file__.endswith(".so")
    assert "__path__" not in vars(native)


# --- TevraError and _CODE_NAMES ------------------------------------------------

def test_tevra_error_class():
    cls = native.TevraError
    assert cls.__bases__ == (Exception,)
    assert type(cls) is type
    assert cls.__module__ == "tevra.tevra_native"
    assert cls.__qualname__ == "TevraError"
    assert cls.__doc__ == "A tevra read or write failed. `code` is the Status code name."


# code, message, expected .code, expected text (the single argument)
TEVRA_ERROR_CASES = [
    ("Malformed", "x", "Malformed", "Malformed: x"),
    (7, "x", 7, "7: x"),
    ("Truncated", "", "Truncated", "Truncated: "),
    (1.5, ["a"], 1.5, "1.5: ['a']"),
]


@pytest.mark.parametrize("code, message, expected_code, text", TEVRA_ERROR_CASES)
def test_tevra_error_instances(code, message, expected_code, text):
    for error in (native.TevraError(code, message), native.TevraError(code=code, message=message)):
        assert error.code == expected_code
        assert error.args == (text,)
        assert str(error) == text


def test_tevra_error_arguments_are_checked():
    with pytest.raises(TypeError):
        native.TevraError("Malformed")
    with pytest.raises(TypeError):
        native.TevraError("Malformed", "x", "y")
    with pytest.raises(TypeError):
        native.TevraError("Malformed", "x", other=1)


def test_tevra_error_subclass_reaches_the_next_base():
    seen = []

    class Mixin(Exception):
        def __init__(self, *args):
            seen.append(args)
            super().__init__(*args)

    class Sub(native.TevraError, Mixin):
        pass

    error = Sub("Malformed", "x")
    assert seen == [("Malformed: x",)]
    assert error.code == "Malformed" and str(error) == "Malformed: x"


def test_code_names():
    assert native._CODE_NAMES == CODE_NAMES
    assert list(native._CODE_NAMES) == list(range(1, 12))


# --- _check --------------------------------------------------------------------

# code, message bytes, expected .code, expected text
CHECK_CASES = [
    (3, b"x", "UnsupportedVersion", "UnsupportedVersion: x"),
    (11, b"failed to allocate 8 bytes", "OutOfMemory", "OutOfMemory: failed to allocate 8 bytes"),
    (2, b"", "Truncated", "Truncated: "),
    (12, b"x", "12", "12: x"),
    (-1, b"x", "-1", "-1: x"),
    (7, b"bad \xff byte", "Malformed", "Malformed: bad \ufffd byte"),
    (7, "caf\u00e9".encode()[:-1], "Malformed", "Malformed: caf\ufffd"),  # cut inside a character
]


@pytest.mark.parametrize("code, message, expected_code, text", CHECK_CASES)
def test_check_raises_tevra_error(code, message, expected_code, text):
    with pytest.raises(native.TevraError) as caught:
        native._test_check(code, message)
    assert caught.value.code == expected_code
    assert str(caught.value) == text
    assert frames(caught.value)[-2:] == [
        (SOURCE, "tevra.tevra_native._test_check"),
        (SOURCE, "tevra.tevra_native._check"),
    ]


def test_check_passes_success():
    assert native._test_check(0, b"") is None


class Replacement(Exception):
    def __init__(self, code, message):
        super().__init__(code, message)


def test_check_looks_names_up_at_each_call(monkeypatch):
    monkeypatch.setattr(native, "_CODE_NAMES", {})
    with pytest.raises(native.TevraError) as caught:
        native._test_check(7, b"x")
    assert caught.value.code == "7"

    monkeypatch.setattr(native, "TevraError", Replacement)
    with pytest.raises(Replacement) as caught:
        native._test_check(7, b"x")
    assert caught.value.args == ("7", "x")

    # Absent from the module: the built-ins are next.
    monkeypatch.delattr(native, "TevraError")
    monkeypatch.delattr(native, "_CODE_NAMES")
    monkeypatch.setattr(builtins, "TevraError", Replacement, raising=False)
    monkeypatch.setattr(builtins, "_CODE_NAMES", {7: "Seven"}, raising=False)
    with pytest.raises(Replacement) as caught:
        native._test_check(7, b"x")
    assert caught.value.args == ("Seven", "x")

    monkeypatch.delattr(builtins, "TevraError")
    with pytest.raises(NameError, match="name 'TevraError' is not defined"):
        native._test_check(7, b"x")


def test_check_raises_what_tevra_error_returns(monkeypatch):
    monkeypatch.setattr(native, "TevraError", lambda code, message: 42)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        native._test_check(7, b"x")


# A byte-buffer argument (the message of the hook) follows the module's rule.
@pytest.mark.parametrize("message, error, text", [
    (None, TypeError, "Argument 'message' must not be None"),
    (memoryview(b"abcd").cast("B", (2, 2)), ValueError,
     r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
    (memoryview(b"abcd").cast("I"), ValueError, "Buffer dtype mismatch"),
    (memoryview(b"abcd")[::2], BufferError, None),
    (7, TypeError, "bytes-like object"),
])
def test_byte_buffer_arguments(message, error, text):
    with pytest.raises(error, match=text):
        native._test_check(7, message)


@pytest.mark.parametrize("message", [bytearray(b"x"), memoryview(b"x"), __import__("array").array("B", b"x")])
def test_byte_buffer_kinds(message):
    with pytest.raises(native.TevraError, match="Malformed: x"):
        native._test_check(7, message)


# --- C++ exceptions --------------------------------------------------------------

# the C++ exception thrown, the Python exception, text it carries
TRANSLATIONS = [
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("bad_array_new_length", MemoryError, "std::bad_array_new_length"),
    ("bad_cast", TypeError, "std::bad_cast"),
    ("bad_typeid", TypeError, "std::bad_typeid"),
    ("domain_error", ValueError, "domain_error text"),
    ("invalid_argument", ValueError, "invalid_argument text"),
    ("ios_failure", OSError, "ios_failure text"),
    ("out_of_range", IndexError, "out_of_range text"),
    ("overflow_error", OverflowError, "overflow_error text"),
    ("range_error", ArithmeticError, "range_error text"),
    ("underflow_error", ArithmeticError, "underflow_error text"),
    ("length_error", RuntimeError, "length_error text"),
    ("runtime_error", RuntimeError, "runtime_error text"),
    ("system_error", RuntimeError, "system_error text"),
    ("not_standard", RuntimeError, "Unknown exception"),
]


@pytest.mark.parametrize("release_lock", [False, True])
@pytest.mark.parametrize("kind, error, text", TRANSLATIONS)
def test_cpp_exceptions_are_translated(kind, error, text, release_lock):
    with pytest.raises(BaseException) as caught:
        native._test_raise(kind, release_lock=release_lock)
    assert type(caught.value) is error
    assert text in str(caught.value)
    assert frames(caught.value)[-1] == (SOURCE, "tevra.tevra_native._test_raise")


@pytest.mark.parametrize("release_lock", [False, True])
def test_a_pending_python_error_stands(release_lock):
    with pytest.raises(KeyError, match="pending error"):
        native._test_raise("bad_alloc", release_lock=release_lock, pending=True)


# --- the ambrel bridge -----------------------------------------------------------

def test_morsel_bridge_round_trip():
    morsel = ambrel.Morsel({"a": ambrel.vector([1, None, 3], Type.INT32),
                            "s": ambrel.vector(["x", "y" * 20, None], Type.STRING_60)})
    back = native._test_morsel_roundtrip(morsel)
    assert type(back) is ambrel.Morsel
    assert back.to_pydict() == {"a": [1, None, 3], "s": [b"x", b"y" * 20, None]}

    class SubMorsel(ambrel.Morsel):
        pass

    assert native._test_morsel_roundtrip(SubMorsel({"a": ambrel.vector([1], Type.INT8)})).to_pydict() == {"a": [1]}


@pytest.mark.parametrize("argument, got", [
    (1, "int"), (None, "NoneType"), (ambrel.vector([1], Type.INT8), "ambrel.vectors.vector.Vector"),
])
def test_morsel_bridge_refuses_other_types(argument, got):
    with pytest.raises(TypeError) as caught:
        native._test_morsel_roundtrip(argument)
    assert str(caught.value) == (
        f"Argument 'morsel' has incorrect type (expected ambrel.morsels.morsel.Morsel, got {got})")


# --- import failures against faulty ambrel packages ------------------------------

CAPSULES = '''
import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_anchor = ctypes.c_int(0)
_names = []

def capsule(name=None):
    """A capsule over a dummy pointer (never called), named `name`."""
    if name is None:
        return _new(ctypes.addressof(_anchor), None, None)
    text = ctypes.create_string_buffer(name.encode())
    _names.append(text)
    return _new(ctypes.addressof(_anchor), ctypes.addressof(text), None)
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
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = str(pythonpath)
    done = subprocess.run([sys.executable, "-P", "-c", code, *args], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


IMPORT_REPORT = '''
import json, traceback, warnings
report = {"warnings": []}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import tevra.tevra_native as native
        report["error"] = None
        report["names"] = sorted(vars(native))
    except BaseException as e:
        report["error"] = [type(e).__name__, str(e)]
        report["frames"] = [[f.filename, f.name] for f in traceback.extract_tb(e.__traceback__)]
    report["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
print(json.dumps(report))
'''

VECTOR_SIZE_TEXT = ("ambrel.vectors.vector.Vector size changed, may indicate binary incompatibility. "
                    "Expected 40 from C header, got {} from PyObject")
MORSEL_SIZE_TEXT = ("ambrel.morsels.morsel.Morsel size changed, may indicate binary incompatibility. "
                    "Expected 80 from C header, got {} from PyObject")

# case, fake vector module source, fake morsel module source, error type, error text
IMPORT_FAILURES = [
    ("no morsel module", GOOD_VECTOR, None, "ModuleNotFoundError", "No module named 'ambrel.morsels.morsel'"),
    ("no vector module", None, GOOD_MORSEL, "ModuleNotFoundError", "No module named 'ambrel.vectors.vector'"),
    ("no Vector", "", GOOD_MORSEL, "AttributeError",
     "module 'ambrel.vectors.vector' has no attribute 'Vector'"),
    ("Vector not a type", "Vector = 5", GOOD_MORSEL, "TypeError",
     "ambrel.vectors.vector.Vector is not a type object"),
    ("Vector too small", GOOD_VECTOR.replace('("a", "b", "c")', '("a", "b")'), GOOD_MORSEL, "ValueError",
     VECTOR_SIZE_TEXT.format(32)),
    ("Morsel too small", GOOD_VECTOR, GOOD_MORSEL.replace('tuple("abcdefgh")', '()'), "ValueError",
     MORSEL_SIZE_TEXT.format(16)),
    ("Vector without method table", GOOD_VECTOR.replace("Vector.__pyx_vtable__ = capsule()", ""), GOOD_MORSEL,
     "KeyError", "'__pyx_vtable__'"),
    ("Morsel table with a name", GOOD_VECTOR,
     GOOD_MORSEL.replace("Morsel.__pyx_vtable__ = capsule()", "Morsel.__pyx_vtable__ = capsule('x')"),
     "ValueError", "PyCapsule_GetPointer called with incorrect name"),
    ("no __pyx_capi__", GOOD_VECTOR, GOOD_MORSEL.replace("__pyx_capi__ =", "_unused ="), "AttributeError",
     "module 'ambrel.morsels.morsel' has no attribute '__pyx_capi__'"),
    ("morsel_to_cxx missing", GOOD_VECTOR, GOOD_MORSEL.replace('"morsel_to_cxx"', '"other"'), "ImportError",
     "ambrel.morsels.morsel does not export expected C function morsel_to_cxx"),
    ("cxx_to_morsel missing", GOOD_VECTOR, GOOD_MORSEL.replace('"cxx_to_morsel"', '"other"'), "ImportError",
     "ambrel.morsels.morsel does not export expected C function cxx_to_morsel"),
    ("morsel_to_cxx signature", GOOD_VECTOR, GOOD_MORSEL.replace(repr(MORSEL_TO_CXX), "'int (void)'"),
     "TypeError", "C function ambrel.morsels.morsel.morsel_to_cxx has wrong signature "
     f"(expected {MORSEL_TO_CXX}, got int (void))"),
    ("cxx_to_morsel unnamed", GOOD_VECTOR, GOOD_MORSEL.replace(repr(CXX_TO_MORSEL), "None"),
     "TypeError", "C function ambrel.morsels.morsel.cxx_to_morsel has wrong signature "
     f"(expected {CXX_TO_MORSEL}, got (null))"),
]


@pytest.mark.parametrize("case, vector, morsel, error, text", IMPORT_FAILURES, ids=[c[0] for c in IMPORT_FAILURES])
def test_import_fails_against_a_faulty_ambrel(tmp_path, case, vector, morsel, error, text):
    report = run_python(IMPORT_REPORT, write_fake_ambrel(tmp_path, vector, morsel))
    assert report["error"] == [error, text]
    assert report["frames"][-1] == [SOURCE, "init tevra.tevra_native"]


def test_import_warns_about_larger_ambrel_types(tmp_path):
    vector = GOOD_VECTOR.replace('("a", "b", "c")', '("a", "b", "c", "d")')
    morsel = GOOD_MORSEL.replace('tuple("abcdefgh")', 'tuple("abcdefghi")')
    report = run_python(IMPORT_REPORT, write_fake_ambrel(tmp_path, vector, morsel))
    assert report["error"] is None
    assert "TevraError" in report["names"] and "_CODE_NAMES" in report["names"]
    assert report["warnings"] == [["RuntimeWarning", VECTOR_SIZE_TEXT.format(48)],
                                  ["RuntimeWarning", MORSEL_SIZE_TEXT.format(88)]]


def test_failed_start_up_is_not_remembered(tmp_path):
    # The first import fails at the exported functions, late in start-up;
    # a retry against the real package must build a complete module.
    fake = write_fake_ambrel(tmp_path, morsel=GOOD_MORSEL.replace('"cxx_to_morsel"', '"other"'))
    code = f'''
import json, sys
try:
    import tevra.tevra_native
    first = None
except ImportError as e:
    first = str(e)
in_modules = "tevra.tevra_native" in sys.modules
sys.path.remove({str(fake)!r})
for name in [n for n in sys.modules if n == "ambrel" or n.startswith("ambrel.")]:
    del sys.modules[name]
import tevra.tevra_native as native
try:
    native._test_check(7, b"x")
    raised = None
except native.TevraError as e:
    raised = [e.code, str(e)]
print(json.dumps({{"first": first, "in_modules": in_modules, "names": sorted(vars(native)), "raised": raised}}))
'''
    report = run_python(code, fake)
    assert report["first"] == "ambrel.morsels.morsel does not export expected C function cxx_to_morsel"
    assert not report["in_modules"]
    assert {"TevraError", "_CODE_NAMES", "_test_check"} <= set(report["names"])
    assert report["raised"] == ["Malformed", "Malformed: x"]


def test_import_from_a_second_interpreter_fails(tmp_path):
    pytest.importorskip("_testcapi")
    out = tmp_path / "subinterpreter.txt"
    code = '''
import json, sys, _testcapi
import tevra.tevra_native
sub = """
try:
    import tevra.tevra_native
    result = ["imported"]
except ImportError as e:
    result = ["ImportError", str(e)]
open(%r, "w").write(repr(result))
""" % sys.argv[1]
_testcapi.run_in_subinterp(sub)
print(json.dumps(open(sys.argv[1]).read()))
'''
    result = run_python(code, None, str(out))
    assert result == repr(["ImportError", "Interpreter change detected - this module can only be loaded "
                                          "into one interpreter per process."])
