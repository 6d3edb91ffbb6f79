"""Start-up and shutdown of tevra.tevra_native: the module object, TevraError
(pickled and copied too), _CODE_NAMES, _check, the translation of C++
exceptions, the import failures against faulty ambrel packages and what a
failed start-up leaves behind, and a process that exits while threads read
(each in a subprocess of its own)."""
import builtins
import concurrent.futures
import copy
import importlib
import json
import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap
import traceback

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Type
from support import CXX_TO_MORSEL, GOOD_MORSEL, GOOD_VECTOR, LOGICAL, MORSEL_TO_CXX, run_python, write_fake_ambrel

SOURCE = "tevra/src/tevra_native"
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


class SubError(native.TevraError):
    pass


def replaced_args():
    error = native.TevraError("Malformed", "x")
    error.args = ("other", 1)
    return error


def with_note():
    error = native.TevraError("Truncated", "y")
    error.path = "/data/a.tevra"
    error.add_note("while reading a.tevra")
    return error


def raised_by_a_read():
    try:
        native.probe_version(SEVEN_BYTES)
    except native.TevraError as error:
        return error


# case, a function making the instance to pickle and copy
PICKLED = [(repr(c[:2]), lambda c=c: native.TevraError(c[0], c[1])) for c in TEVRA_ERROR_CASES] + [
    ("raised by a read", raised_by_a_read),
    ("args replaced", replaced_args),
    ("attribute and note", with_note),
    ("subclass", lambda: SubError(7, "z")),
]
COPIES = [("pickle", lambda e: pickle.loads(pickle.dumps(e))), ("copy", copy.copy), ("deepcopy", copy.deepcopy)]


@pytest.mark.parametrize("how, operation", COPIES, ids=[c[0] for c in COPIES])
@pytest.mark.parametrize("case, make", PICKLED, ids=[p[0] for p in PICKLED])
def test_tevra_error_pickles_and_copies(case, make, how, operation):
    error = make()
    again = operation(error)
    assert type(again) is type(error)
    assert (again.code, again.args, str(again)) == (error.code, error.args, str(error))
    assert vars(again) == vars(error)


def test_a_failing_read_in_a_process_pool():
    # Threads of other tests may run in this process: workers are spawned, not forked.
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.raises(native.TevraError) as caught:
            pool.submit(native.read_metadata, b"x" * 100).result(timeout=60)
        assert caught.value.code == "NotTevra"
        assert caught.value.args == ("NotTevra: not a .tevra file (head magic mismatch)",)
        assert pool.submit(native.probe_version, SEVEN_BYTES + b"\x00").result(timeout=60) == 2


def test_code_names():
    assert native._CODE_NAMES == CODE_NAMES
    assert list(native._CODE_NAMES) == list(range(1, 12))


# --- _check --------------------------------------------------------------------

class Encoded:
    """A column name whose encode() returns the given bytes."""

    def __init__(self, data):
        self.data = data

    def encode(self, encoding):
        return self.data


SEVEN_BYTES = b"TEVR\x02\x00\x00"


def newer_file():
    image = bytearray(native.write_morsel(ambrel.Morsel({"a": ambrel.vector([1], Type.INT8)})))
    image[4] = image[-12] = 3  # the version in the head and in the tail
    return bytes(image)


NEWER = ("file is v3 but this build writes v2 and reads v1..v2. The file is NEWER than this build \u2014 "
         "upgrade tevra; no retained older binary can read it.")
ONE_ROW = native.write_morsel(ambrel.Morsel({"a": ambrel.vector([1], Type.INT8)}))

# function, arguments, expected .code, expected text
CHECK_CASES = [
    ("probe_version", (SEVEN_BYTES,), "Truncated", "Truncated: probe_version: need at least 8 bytes, got 7"),
    ("read_metadata", (newer_file(),), "UnsupportedVersion", "UnsupportedVersion: " + NEWER),
    # Messages that are not valid UTF-8 decode with replacement characters:
    # a name byte that is no UTF-8, and a message cut by the library's
    # 640-byte buffer inside a two-byte character.
    ("read_morsel", (ONE_ROW, 0, [Encoded(b"bad \xff")]), "Malformed",
     "Malformed: requested column 'bad \ufffd' is not in this file"),
    ("read_morsel", (ONE_ROW, 0, ["a" * 620 + "\u00e9" * 10]), "Malformed",
     "Malformed: requested column '" + "a" * 620 + "\ufffd"),
]


@pytest.mark.parametrize("function, args, expected_code, text", CHECK_CASES)
def test_check_raises_tevra_error(function, args, expected_code, text):
    with pytest.raises(native.TevraError) as caught:
        getattr(native, function)(*args)
    assert caught.value.code == expected_code
    assert str(caught.value) == text
    assert frames(caught.value)[-2:] == [
        (SOURCE, "tevra.tevra_native." + function),
        (SOURCE, "tevra.tevra_native._check"),
    ]


class Replacement(Exception):
    def __init__(self, code, message):
        super().__init__(code, message)


TOO_SHORT = "probe_version: need at least 8 bytes, got 7"


def test_check_looks_names_up_at_each_call(monkeypatch):
    monkeypatch.setattr(native, "_CODE_NAMES", {})
    with pytest.raises(native.TevraError) as caught:
        native.probe_version(SEVEN_BYTES)
    assert caught.value.code == "2"

    monkeypatch.setattr(native, "TevraError", Replacement)
    with pytest.raises(Replacement) as caught:
        native.probe_version(SEVEN_BYTES)
    assert caught.value.args == ("2", TOO_SHORT)
    # The module's own refusals look TevraError up the same way.
    with pytest.raises(Replacement) as caught:
        native.probe_version(b"")
    assert caught.value.args == ("Truncated", "empty buffer")

    # Absent from the module: the built-ins are next.
    monkeypatch.delattr(native, "TevraError")
    monkeypatch.delattr(native, "_CODE_NAMES")
    monkeypatch.setattr(builtins, "TevraError", Replacement, raising=False)
    monkeypatch.setattr(builtins, "_CODE_NAMES", {2: "Two"}, raising=False)
    with pytest.raises(Replacement) as caught:
        native.probe_version(SEVEN_BYTES)
    assert caught.value.args == ("Two", TOO_SHORT)

    monkeypatch.delattr(builtins, "TevraError")
    with pytest.raises(NameError, match="name 'TevraError' is not defined"):
        native.probe_version(SEVEN_BYTES)


def test_check_raises_what_tevra_error_returns(monkeypatch):
    monkeypatch.setattr(native, "TevraError", lambda code, message: 42)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        native.probe_version(SEVEN_BYTES)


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


@pytest.fixture
def throw_in_module():
    """The module's hook that throws a named C++ exception; only a module built
    with the TEVRA_TEST_HOOKS option has it. Looked up before a test runs, so
    that no pytest.raises of the test can take the failure for its own."""
    if not hasattr(native, "_test_raise"):
        pytest.fail("tevra.tevra_native was built without TEVRA_TEST_HOOKS (./scripts/test builds it with them)",
                    pytrace=False)
    return native._test_raise


@pytest.mark.parametrize("release_lock", [False, True])
@pytest.mark.parametrize("kind, error, text", TRANSLATIONS)
def test_cpp_exceptions_are_translated(throw_in_module, kind, error, text, release_lock):
    with pytest.raises(BaseException) as caught:
        throw_in_module(kind, release_lock=release_lock)
    assert type(caught.value) is error
    assert text in str(caught.value)
    assert frames(caught.value)[-1] == (SOURCE, "tevra.tevra_native._test_raise")


@pytest.mark.parametrize("release_lock", [False, True])
def test_a_pending_python_error_stands(throw_in_module, release_lock):
    with pytest.raises(KeyError, match="pending error"):
        throw_in_module("bad_alloc", release_lock=release_lock, pending=True)


# --- the ambrel bridge -----------------------------------------------------------

def test_morsel_bridge_round_trip():
    morsel = ambrel.Morsel({"a": ambrel.vector([1, None, 3], Type.INT32),
                            "s": ambrel.vector(["x", "y" * 20, None], Type.STRING_60)})
    back = native.read_morsel(native.write_morsel(morsel), 0)
    assert type(back) is ambrel.Morsel
    assert back.to_pydict() == {"a": [1, None, 3], "s": [b"x", b"y" * 20, None]}

    class SubMorsel(ambrel.Morsel):
        pass

    image = native.write_morsel(SubMorsel({"a": ambrel.vector([1], Type.INT8)}))
    assert native.read_morsel(image, 0).to_pydict() == {"a": [1]}


@pytest.mark.parametrize("argument, got", [
    (1, "int"), (None, "NoneType"), (ambrel.vector([1], Type.INT8), "ambrel.vectors.vector.Vector"),
])
def test_morsel_bridge_refuses_other_types(argument, got):
    for call in (native.write_morsel, native.TevraWriter().add_row_group):
        with pytest.raises(TypeError) as caught:
            call(argument)
        assert str(caught.value) == (
            f"Argument 'morsel' has incorrect type (expected ambrel.morsels.morsel.Morsel, got {got})")


# --- import failures against faulty ambrel packages ------------------------------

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
    native.probe_version(b"TEVR")
    raised = None
except native.TevraError as e:
    raised = [e.code, str(e)]
print(json.dumps({{"first": first, "in_modules": in_modules, "names": sorted(vars(native)), "raised": raised}}))
'''
    report = run_python(code, fake)
    assert report["first"] == "ambrel.morsels.morsel does not export expected C function cxx_to_morsel"
    assert not report["in_modules"]
    assert {"TevraError", "_CODE_NAMES", "TevraWriter", "read_morsel"} <= set(report["names"])
    assert report["raised"] == ["Truncated", "Truncated: probe_version: need at least 8 bytes, got 4"]


# --- what a failed start-up leaves behind -----------------------------------------

# Start-up run on a module object of its own, as importlib.util does without
# the import system's bookkeeping, so that start-up itself must take its
# sys.modules entry back. `cause` breaks it at one step; then everything the
# failed start-up bound is used, and must raise rather than crash.
EXEC_FAILURE = """
import ambrel.morsels.morsel, ambrel.vectors.vector  # the ambrel package, real or fake, imports first
import builtins, importlib.util, json, sys, traceback, types
spec = importlib.util.find_spec("tevra.tevra_native")
module = importlib.util.module_from_spec(spec)
{cause}
try:
    spec.loader.exec_module(module)
    report = {{"error": None}}
except BaseException as e:
    report = {{"error": [type(e).__name__, str(e)], "frames": [f.name for f in traceback.extract_tb(e.__traceback__)]}}
report["in sys.modules"] = "tevra.tevra_native" in sys.modules
writer_type = next(c for c in object.__subclasses__() if c.__name__ == "TevraWriter")
uses = {{
    "TevraWriter": lambda: writer_type().add_row_group(None),
    "write_morsel": lambda: module.write_morsel(None),
    "read_morsel": lambda: module.read_morsel({image!r}, 0),
}}
report["uses"] = {{}}
for name, use in uses.items():
    if name in vars(module):
        try:
            use()
            report["uses"][name] = None
        except BaseException as e:
            report["uses"][name] = [type(e).__name__, str(e)]
print(json.dumps(report))
"""

REFUSED_SUBCLASS = """
class Refusing(Exception):
    def __init_subclass__(cls):
        raise RuntimeError("no subclasses")
builtins.Exception = Refusing
"""
REFUSED_ATTRIBUTE = """
class Refusing(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "migrate":
            raise AttributeError("no migrate")
        super().__setattr__(name, value)
module.__class__ = Refusing
"""
NOT_INITIALISED = ["ImportError", "tevra.tevra_native is not initialised: its import failed or is unfinished"]

# step that fails, fake ambrel morsel module (None: the real package), cause,
# the error, the functions bound before the failure
EXEC_FAILURES = [
    ("ambrel types", GOOD_MORSEL.replace('tuple("abcdefgh")', '()'), "", "ValueError",
     MORSEL_SIZE_TEXT.format(16), ["TevraWriter"]),
    ("ambrel functions", GOOD_MORSEL.replace('"cxx_to_morsel"', '"other"'), "", "ImportError",
     "ambrel.morsels.morsel does not export expected C function cxx_to_morsel", ["TevraWriter"]),
    ("TevraError", None, REFUSED_SUBCLASS, "RuntimeError", "no subclasses", ["TevraWriter"]),
    ("module functions", None, REFUSED_ATTRIBUTE, "AttributeError", "no migrate",
     ["TevraWriter", "write_morsel", "read_morsel"]),
]


@pytest.mark.parametrize("step, morsel, cause, error, text, bound", EXEC_FAILURES, ids=[f[0] for f in EXEC_FAILURES])
def test_a_failed_start_up_leaves_nothing_that_crashes(tmp_path, step, morsel, cause, error, text, bound):
    fake = write_fake_ambrel(tmp_path, GOOD_VECTOR, morsel) if morsel is not None else None
    report = run_python(EXEC_FAILURE.format(cause=textwrap.dedent(cause), image=ONE_ROW), fake)
    assert report["error"] == [error, text]
    # the entry of start-up, followed by those of the Python code it ran, if any
    assert report["frames"].count("init tevra.tevra_native") == 1
    assert not report["in sys.modules"]
    assert report["uses"] == {name: NOT_INITIALISED for name in bound}


def test_start_up_on_a_second_module_object_fails():
    code = """
import importlib.util, json, sys, traceback
spec = importlib.util.find_spec("tevra.tevra_native")
first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
spec.loader.exec_module(first)
try:
    spec.loader.exec_module(second)
except RuntimeError as e:
    error = [str(e), traceback.extract_tb(e.__traceback__)[-1].name]
print(json.dumps({"error": error, "first": sys.modules["tevra.tevra_native"] is first,
                  "version": first.probe_version(b"TEVR\\x02\\x00\\x00\\x00")}))
"""
    report = run_python(code)
    assert report["error"] == ["Module 'tevra_native' has already been imported. Re-initialisation is not supported.",
                               "init tevra.tevra_native"]
    assert report["first"] and report["version"] == 2


# --- shutdown ------------------------------------------------------------------

# Daemon threads are inside reads, with the lock released, when the process
# exits: they must neither use what exit destroys (the interned descriptors of
# the columns' logical types) nor abort the process when the interpreter ends
# them.
SHUTDOWN = """
import ctypes, json, threading, time
import ambrel, tevra.tevra_native as native
from ambrel import Morsel, Type
reads = [0] * 4
{before}
columns = {{f"c{{i}}": ambrel.vector([i] * 10, Type.I64_40, logical={logical!r}) for i in range(64)}}
image = native.write_morsel(Morsel(columns))
native.read_morsel(image, 0)  # the first descriptor interned: from here on, exit destroys what it made
def read_forever(k):
    while True:
        native.read_morsel(image, 0)
        reads[k] += 1
for k in range(4):
    threading.Thread(target=read_forever, args=(k,), daemon=True).start()
while min(reads) == 0:
    time.sleep(0.001)
print(json.dumps("exiting"), flush=True)
{exit}
"""

# A C exit handler registered before the first read runs after exit has
# destroyed what the reads made, and waits there until every thread has made
# two more whole reads: under the address sanitizer, a read of destroyed
# memory is then certain to be seen.
LINGER = """
def linger(_):
    seen = list(reads)
    deadline = time.monotonic() + 30
    while any(now < then + 2 for now, then in zip(reads, seen)) and time.monotonic() < deadline:
        time.sleep(0.001)
libc = ctypes.CDLL(None)
handler = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(linger)
libc.__cxa_atexit(handler, None, None)
"""

# how the process ends, code before the first read, the exit
EXITS = [
    ("interpreter exit", "", ""),  # the interpreter ends the threads that want the lock back
    ("C exit", LINGER, "libc.exit(0)"),
]


@pytest.mark.parametrize("how, before, exit", EXITS, ids=[e[0] for e in EXITS])
def test_the_process_exits_while_threads_read(how, before, exit):
    code = SHUTDOWN.format(before=before, logical=LOGICAL, exit=exit)
    for _ in range(4):
        assert run_python(code) == "exiting"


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
