"""Argument conversion shared by every function and method of the module:
argument counts and keywords, byte buffers, integers, the None checks and
the order in which a call notices its mistakes, and name iterables."""
import array
import decimal
import mmap
import traceback

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type

SOURCE = "tevra/src/tevra_native"
MORSEL = Morsel({"a": ambrel.vector([1, 2], Type.INT8), "b": ambrel.vector([3, 4], Type.INT8),
                 "c": ambrel.vector([5, 6], Type.INT8)})


def two_row_groups():
    writer = native.TevraWriter()
    writer.add_row_group(Morsel({"a": ambrel.vector([0], Type.INT8)}))
    writer.add_row_group(Morsel({"a": ambrel.vector([1], Type.INT8)}))
    return writer.finish()


FILE = native.write_morsel(MORSEL)
TWO = two_row_groups()


def writer_method(name):
    return lambda *args, **kwargs: getattr(native.TevraWriter(), name)(*args, **kwargs)


# --- argument counts and keywords ----------------------------------------------

# call, positional arguments, keyword arguments, TypeError text
COUNTS = [
    (native.probe_version, (), {}, "probe_version() takes exactly 1 positional argument (0 given)"),
    (native.probe_version, (FILE, FILE), {}, "probe_version() takes exactly 1 positional argument (2 given)"),
    (native.probe_version, (), {"head": FILE, "other": 1}, "probe_version() got an unexpected keyword argument 'other'"),
    (native.probe_version, (FILE,), {"head": FILE}, "probe_version() got multiple values for keyword argument 'head'"),
    (native.footer_extent, (FILE,), {}, "footer_extent() takes exactly 2 positional arguments (1 given)"),
    (native.footer_extent, (), {"tail": FILE}, "footer_extent() takes exactly 2 positional arguments (1 given)"),
    (native.footer_extent, (), {"file_bytes": 1}, "footer_extent() takes exactly 2 positional arguments (0 given)"),
    (native.read_metadata, (), {}, "read_metadata() takes exactly 1 positional argument (0 given)"),
    (native.read_row_group_metadata, (FILE,), {},
     "read_row_group_metadata() takes exactly 2 positional arguments (1 given)"),
    (native.read_morsel, (FILE,), {}, "read_morsel() takes at least 2 positional arguments (1 given)"),
    # a missing argument is reported before an unknown keyword
    (native.read_morsel, (FILE,), {"other": 1}, "read_morsel() takes at least 2 positional arguments (1 given)"),
    (native.read_morsel, (FILE, 0, None, 1), {}, "read_morsel() takes at most 3 positional arguments (4 given)"),
    (native.read_morsel, (FILE, 0), {"row_group": 0},
     "read_morsel() got multiple values for keyword argument 'row_group'"),
    (native.write_morsel, (), {}, "write_morsel() takes exactly 1 positional argument (0 given)"),
    (native.write_morsel, (MORSEL, True), {}, "write_morsel() takes exactly 1 positional argument (2 given)"),
    (native.write_morsel, (MORSEL,), {"compression": "lz4"},
     "write_morsel() got an unexpected keyword argument 'compression'"),
    (native.migrate, (FILE, True), {}, "migrate() takes exactly 1 positional argument (2 given)"),
    (native.migrate, (FILE,), {"writer_tag": ""}, "migrate() got an unexpected keyword argument 'writer_tag'"),
    (native.TevraWriter, (True,), {}, "TevraWriter() takes exactly 0 positional arguments (1 given)"),
    (native.TevraWriter, (), {"compression": "lz4"}, "TevraWriter() got an unexpected keyword argument 'compression'"),
    (writer_method("finish"), (1,), {}, "finish() takes exactly 0 positional arguments (1 given)"),
    (writer_method("finish"), (), {"x": 1}, "finish() got an unexpected keyword argument 'x'"),
    (writer_method("add_row_group"), (MORSEL, MORSEL), {},
     "add_row_group() takes exactly 1 positional argument (2 given)"),
    (writer_method("add_row_group"), (), {}, "add_row_group() takes exactly 1 positional argument (0 given)"),
    (writer_method("write_to"), (), {}, "write_to() takes exactly 1 positional argument (0 given)"),
    (writer_method("write_to"), ("p",), {"path": "p"}, "write_to() got multiple values for keyword argument 'path'"),
]


@pytest.mark.parametrize("call, args, kwargs, text", COUNTS, ids=[c[3] for c in COUNTS])
def test_argument_counts_and_keywords(call, args, kwargs, text):
    with pytest.raises(TypeError) as caught:
        call(*args, **kwargs)
    assert str(caught.value) == text


def test_every_parameter_may_be_given_by_keyword(tmp_path):
    assert native.probe_version(head=FILE) == 2
    assert native.footer_extent(tail=FILE[-24:], file_bytes=len(FILE)) == native.footer_extent(FILE, len(FILE))
    assert native.read_metadata(file=FILE) == native.read_metadata(FILE)
    assert native.read_row_group_metadata(file=FILE, row_group=0) == native.read_row_group_metadata(FILE, 0)
    assert native.read_morsel(columns=["b"], row_group=0, file=FILE).to_pydict() == {"b": [3, 4]}
    assert native.write_morsel(morsel=MORSEL) == FILE
    writer = native.TevraWriter()
    writer.add_row_group(morsel=MORSEL)
    assert writer.write_to(path=str(tmp_path / "k.tevra")) == len(FILE)


# --- byte buffers ------------------------------------------------------------------

# every byte-buffer parameter: the call with `value` in its place, the name
BUFFER_PARAMETERS = [
    (lambda value: native.probe_version(value), "head"),
    (lambda value: native.footer_extent(value, 100), "tail"),
    (lambda value: native.read_metadata(value), "file"),
    (lambda value: native.read_row_group_metadata(value, 0), "file"),
    (lambda value: native.read_morsel(value, 0), "file"),
    (lambda value: native.migrate(value), "file"),
]

# the refused value, the exception, its text (None: the exporter's own)
REFUSED_BUFFERS = [
    (None, TypeError, "Argument '{name}' must not be None"),
    (memoryview(b"abcd").cast("B", (2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (memoryview(b"abcd").cast("I"), ValueError, "Buffer dtype mismatch, expected 'const unsigned char' but got 'I'"),
    (memoryview(b"abcd").cast("b"), ValueError, "Buffer dtype mismatch, expected 'const unsigned char' but got 'b'"),
    (memoryview(b"abcd")[::2], BufferError, None),
    (7, TypeError, "a bytes-like object is required, not 'int'"),
    ("TEVR", TypeError, "a bytes-like object is required, not 'str'"),
]


@pytest.mark.parametrize("value, error, text", REFUSED_BUFFERS, ids=[str(r[2])[:30] for r in REFUSED_BUFFERS])
@pytest.mark.parametrize("call, name", BUFFER_PARAMETERS, ids=[str(i) for i in range(len(BUFFER_PARAMETERS))])
def test_refused_byte_buffers(call, name, value, error, text):
    with pytest.raises(error) as caught:
        call(value)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text.format(name=name)


def mapped(data):
    buffer = mmap.mmap(-1, len(data))
    buffer.write(data)
    return buffer


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda d: memoryview(bytearray(d)).toreadonly(),
                                  lambda d: array.array("B", d), mapped],
                         ids=["bytes", "bytearray", "memoryview", "readonly", "array", "mmap"])
def test_accepted_byte_buffers(make):
    image = make(FILE)
    assert native.probe_version(image) == 2
    assert native.footer_extent(make(FILE[-24:]), len(FILE)) == native.footer_extent(FILE[-24:], len(FILE))
    assert native.read_metadata(image) == native.read_metadata(FILE)
    assert native.read_row_group_metadata(image, 0) == native.read_row_group_metadata(FILE, 0)
    assert native.read_morsel(image, 0).to_pydict() == MORSEL.to_pydict()


def test_a_bytearray_stays_pinned_while_it_is_read():
    # The buffer is released on every exit, success or failure: the bytearray
    # can be resized afterwards.
    image = bytearray(FILE)
    native.read_morsel(image, 0)
    with pytest.raises(native.TevraError):
        native.read_morsel(image, 7)
    image += b"x"
    image[:] = b""
    with pytest.raises(native.TevraError, match="empty buffer"):
        native.read_metadata(image)


# --- integers ----------------------------------------------------------------------

class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly:
    def __index__(self):
        return 1


# value given as row_group, the row group read (int) or the exception and its text
ROW_GROUPS = [
    (1, 1),
    (True, 1),
    (1.9, 1),
    (decimal.Decimal("1.7"), 1),
    (IntLike(1), 1),
    (-1, (OverflowError, "can't convert negative value to uint32_t")),
    (-2**70, (OverflowError, "can't convert negative value to uint32_t")),
    (2**32, (OverflowError, "value too large to convert to uint32_t")),
    (2**70, (OverflowError, "value too large to convert to uint32_t")),
    (-0.5, 0),  # truncated toward zero
    ("1", (TypeError, "an integer is required")),
    (None, (TypeError, "an integer is required")),
    (IndexOnly(), (TypeError, "an integer is required")),
    (IntLike("1"), (TypeError, "__int__ returned non-int (type str)")),
    (2, (native.TevraError, "Malformed: row group 2 was requested but this file has 2")),
]


@pytest.mark.parametrize("value, expected", ROW_GROUPS, ids=[repr(r[0]) for r in ROW_GROUPS])
def test_row_group_conversion(value, expected):
    if isinstance(expected, int):
        assert native.read_morsel(TWO, value).to_pydict() == {"a": [expected]}
        assert native.read_row_group_metadata(TWO, value)["row_count"] == 1
        return
    error, text = expected
    for call in (native.read_morsel, native.read_row_group_metadata):
        with pytest.raises(error) as caught:
            call(TWO, value)
        assert str(caught.value) == text


def test_int_subclass_from_int_is_deprecated_but_taken():
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type bool\)"):
        assert native.read_morsel(TWO, IntLike(True)).to_pydict() == {"a": [1]}


# value given as file_bytes, the exception and its text (None: accepted)
FILE_BYTES = [
    (-1, OverflowError, "can't convert negative value to uint64_t"),
    (-2**70, OverflowError, "can't convert negative value to uint64_t"),
    (2**64, OverflowError, "int too big to convert"),
    ("96", TypeError, "an integer is required"),
    (2**64 - 1, None, None),
    (float(len(FILE)) + 0.5, None, None),
]


@pytest.mark.parametrize("value, error, text", FILE_BYTES, ids=[repr(f[0]) for f in FILE_BYTES])
def test_file_bytes_conversion(value, error, text):
    if error is None:
        offset, nbytes = native.footer_extent(FILE[-24:], value)
        assert offset == int(value) - 24 - nbytes
        return
    with pytest.raises(error) as caught:
        native.footer_extent(FILE[-24:], value)
    assert str(caught.value) == text


# --- the order in which mistakes are noticed -----------------------------------------

class Exploding:
    def __iter__(self):
        raise KeyError("iterating")


# call, the exception, its text
PRECEDENCE = [
    # a buffer is taken, then the integer converted, and only then is None refused
    (lambda: native.footer_extent(None, -1), OverflowError, "can't convert negative value to uint64_t"),
    (lambda: native.footer_extent(7, -1), TypeError, "a bytes-like object is required, not 'int'"),
    (lambda: native.footer_extent(None, 5), TypeError, "Argument 'tail' must not be None"),
    (lambda: native.read_morsel(None, -1), OverflowError, "can't convert negative value to uint32_t"),
    (lambda: native.read_row_group_metadata(None, 2**32), OverflowError, "value too large to convert to uint32_t"),
    (lambda: native.read_morsel(None, 0), TypeError, "Argument 'file' must not be None"),
    # the empty buffer before the columns
    (lambda: native.read_morsel(b"", 0, [1]), native.TevraError, "Truncated: empty buffer"),
    (lambda: native.read_morsel(b"", 0, 5), native.TevraError, "Truncated: empty buffer"),
    (lambda: native.footer_extent(b"", 100), native.TevraError, "Truncated: empty buffer"),
    # then the columns, item by item
    (lambda: native.read_morsel(FILE, 0, [1]), AttributeError, "'int' object has no attribute 'encode'"),
    (lambda: native.read_morsel(FILE, 0, ["a", b"b"]), AttributeError, "'bytes' object has no attribute 'encode'"),
    (lambda: native.read_morsel(FILE, 0, 5), TypeError, "'int' object is not iterable"),
    (lambda: native.read_morsel(FILE, 0, Exploding()), KeyError, "'iterating'"),
]


@pytest.mark.parametrize("call, error, text", PRECEDENCE, ids=[p[2] for p in PRECEDENCE])
def test_which_mistake_is_reported_first(call, error, text):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("call, name", [
    (lambda: native.probe_version(b""), "probe_version"),
    (lambda: native.footer_extent(memoryview(b""), 1000), "footer_extent"),
    (lambda: native.read_metadata(bytearray()), "read_metadata"),
    (lambda: native.read_row_group_metadata(b"", 0), "read_row_group_metadata"),
    (lambda: native.read_morsel(b"", 0), "read_morsel"),
])
def test_empty_buffers_are_refused_by_the_module(call, name):
    with pytest.raises(native.TevraError) as caught:
        call()
    assert caught.value.code == "Truncated"
    assert str(caught.value) == "Truncated: empty buffer"
    # raised by the function itself, not through _check
    frames = [(f.filename, f.name) for f in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[-1] == (SOURCE, "tevra.tevra_native." + name)


# --- name iterables ----------------------------------------------------------------

class Encoded:
    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        assert encoding == "utf-8"
        return self.result


# columns as given, the column names read (or the exception and its text)
COLUMNS = [
    (None, ("a", "b", "c")),
    ([], ("a", "b", "c")),
    ((), ("a", "b", "c")),
    (["c", "a"], ("c", "a")),
    (("b", "b"), ("b", "b")),  # a name asked twice is read twice
    ("ca", ("c", "a")),  # a str is an iterable of one-character names
    ("name", (native.TevraError, "Malformed: requested column 'n' is not in this file")),
    (iter(["b"]), ("b",)),
    ({"c": 1}, ("c",)),
    ([Encoded(bytearray(b"a"))], ("a",)),
    (["z"], (native.TevraError, "Malformed: requested column 'z' is not in this file")),
    ([Encoded(5)], (TypeError, "expected bytes, int found")),
    (["\ud800"], (UnicodeEncodeError, None)),
]


@pytest.mark.parametrize("columns, expected", COLUMNS, ids=[repr(c[0]) for c in COLUMNS])
def test_read_morsel_columns(columns, expected):
    if isinstance(expected[0], str):
        assert native.read_morsel(FILE, 0, columns).names == expected
        return
    error, text = expected
    with pytest.raises(error) as caught:
        native.read_morsel(FILE, 0, columns)
    if text is not None:
        assert str(caught.value) == text


class Clearing:
    """A name whose encode() empties the list that holds it (and so drops the
    list's reference to it)."""

    def __init__(self, holder, name):
        self.holder = holder
        self.name = name

    def encode(self, encoding):
        self.holder.clear()
        return self.name.encode(encoding)


def test_a_list_changed_while_it_is_walked():
    columns = []
    columns.extend([Clearing(columns, "b"), "a", "c"])
    # the size is read again at each step: only the first name is taken
    assert native.read_morsel(FILE, 0, columns).names == ("b",)
    assert columns == []

    growing = ["a"]

    class Appending:
        def encode(self, encoding):
            if len(growing) < 3:
                growing.append("c")
            return b"b"

    growing.append(Appending())
    assert native.read_morsel(FILE, 0, growing).names == ("a", "b", "c")
