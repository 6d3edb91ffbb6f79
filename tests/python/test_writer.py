"""TevraWriter: construction, the open and finished states, completion by
finish() or write_to(), failures that leave the writer usable, calls that
overlap from another thread, subclassing, pickling and destruction."""
import copy
import gc
import os
import pathlib
import pickle
import random
import re
import threading
import time
import weakref

import pytest

import ambrel
import tevra.tevra_native as native
from ambrel import Morsel, Type
from support import int_morsel, paragraphs, sample_morsel

NO_ROW_GROUPS = ("FileWriter::finish with no row groups \u2014 a .tevra file with nothing in it describes no data "
                 "and would read back as a schema-less object")
FINISHED = "Malformed: this TevraWriter is already finished"


def expect_tevra_error(call, code, message):
    with pytest.raises(native.TevraError) as caught:
        call()
    assert (caught.value.code, str(caught.value)) == (code, f"{code}: {message}")


def test_streaming_lifecycle():
    writer = native.TevraWriter(read_acceleration=True, codec="zstd", zstd_level=3)
    assert (writer.nbytes, writer.row_group_count) == (16, 0)
    sizes = []
    for start in (0, 4, 8):
        writer.add_row_group(sample_morsel(start))
        sizes.append(writer.nbytes)
    assert writer.row_group_count == 3 and sizes == sorted(sizes) and sizes[0] > 16
    image = writer.finish()
    assert type(image) is bytes and len(image) == writer.nbytes > sizes[-1]
    metadata = native.read_metadata(image)
    assert [(g["row_count"], g["first_row"]) for g in metadata["row_groups"]] == [(4, 0), (4, 4), (4, 8)]
    for group, start in enumerate((0, 4, 8)):
        assert native.read_morsel(image, group).to_pydict() == sample_morsel(start).to_pydict()

    # finished: completion is refused, the image stays, add_row_group is the FileWriter's refusal
    expect_tevra_error(writer.finish, "Malformed", "this TevraWriter is already finished")
    expect_tevra_error(lambda: writer.write_to("never-written.tevra"), "Malformed",
                       "this TevraWriter is already finished")
    expect_tevra_error(lambda: writer.add_row_group(sample_morsel()), "Malformed",
                       "FileWriter::add_row_group after finish()")
    assert (writer.nbytes, writer.row_group_count) == (len(image), 3)
    assert not os.path.exists("never-written.tevra")


def test_one_row_group_matches_write_morsel():
    morsel = sample_morsel()
    writer = native.TevraWriter(codec="lz4", writer_tag="w", created_at_unix_us=5, field_ids=[1, 2, 3])
    writer.add_row_group(morsel)
    assert writer.finish() == native.write_morsel(morsel, codec="lz4", writer_tag="w", created_at_unix_us=5,
                                                  field_ids=[1, 2, 3])


def test_finish_without_row_groups_leaves_the_writer_open():
    writer = native.TevraWriter()
    expect_tevra_error(writer.finish, "Malformed", NO_ROW_GROUPS)
    assert (writer.nbytes, writer.row_group_count) == (16, 0)
    writer.add_row_group(int_morsel([1]))
    assert native.read_morsel(writer.finish(), 0).to_pydict() == {"a": [1]}


# a second row group that differs from the first, the library's message
DIVERGENT = [
    (Morsel({"a": ambrel.vector([1], Type.INT64), "b": ambrel.vector([2], Type.INT64)}),
     "row group 1 has 2 columns but the file's schema has 1 \u2014 every row group in a file must share one schema"),
    (int_morsel([1], name="z"), "row group 1 has column 'z' where the file's schema has 'a' \u2014 every row group "
     "in a file must share one schema"),
    (int_morsel([1], type_=Type.INT32), "row group 1: column 'a' is type 3 but the file's schema says 4"),
    (Morsel(row_count=3), "row group 1 has 0 columns but the file's schema has 1 \u2014 every row group in a file "
     "must share one schema"),
]


@pytest.mark.parametrize("morsel, message", DIVERGENT, ids=[d[1][:40] for d in DIVERGENT])
def test_a_divergent_row_group_is_refused_and_the_writer_goes_on(morsel, message):
    writer = native.TevraWriter()
    writer.add_row_group(int_morsel([1, 2]))
    expect_tevra_error(lambda: writer.add_row_group(morsel), "Malformed", message)
    assert writer.row_group_count == 1
    writer.add_row_group(int_morsel([3]))
    image = writer.finish()
    assert [native.read_morsel(image, g).to_pydict() for g in (0, 1)] == [{"a": [1, 2]}, {"a": [3]}]


# constructor keywords, the library's refusal
CONSTRUCTOR_REFUSALS = [
    ({"codec": "zstd"}, "codec is zstd but zstd_level is 0 \u2014 zstd levels run 1 to 22"),
    ({"zstd_level": 3}, "zstd_level is 3 but the selected codec is not zstd \u2014 the level would be ignored"),
    ({"codec": "lz4", "zstd_level": 5}, "zstd_level is 5 but the selected codec is not zstd \u2014 the level would "
     "be ignored"),
]


@pytest.mark.parametrize("keywords, message", CONSTRUCTOR_REFUSALS, ids=[str(c[0]) for c in CONSTRUCTOR_REFUSALS])
def test_constructor_refusals(keywords, message):
    expect_tevra_error(lambda: native.TevraWriter(**keywords), "Malformed", message)


def test_add_row_group_refuses_what_is_no_morsel():
    class SubMorsel(Morsel):
        pass

    writer = native.TevraWriter()
    for value, name in ((None, "NoneType"), (42, "int")):
        with pytest.raises(TypeError) as caught:
            writer.add_row_group(value)
        assert str(caught.value) == \
            f"Argument 'morsel' has incorrect type (expected ambrel.morsels.morsel.Morsel, got {name})"
    writer.add_row_group(SubMorsel({"a": ambrel.vector([1], Type.INT64)}))
    assert writer.row_group_count == 1


# --- write_to --------------------------------------------------------------------

def test_write_to(tmp_path):
    writer = native.TevraWriter()
    writer.add_row_group(sample_morsel())
    target = tmp_path / "part-0000.tevra"
    size = writer.write_to(str(target))
    assert size == writer.nbytes == target.stat().st_size
    assert native.read_morsel(target.read_bytes(), 0).to_pydict() == sample_morsel().to_pydict()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["part-0000.tevra"]
    expect_tevra_error(writer.finish, "Malformed", "this TevraWriter is already finished")


class StrPath(str):
    pass


# path as given, the exception, its text (None: not checked)
PATH_REFUSALS = [
    (pathlib.Path("x.tevra"), TypeError, "Argument 'path' has incorrect type (expected str, got PosixPath)"),
    (StrPath("x.tevra"), TypeError, "Argument 'path' has incorrect type (expected str, got StrPath)"),
    (None, TypeError, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (b"x.tevra", TypeError, "Argument 'path' has incorrect type (expected str, got bytes)"),
    ("x\ud800.tevra", UnicodeEncodeError, None),
    ("x\0.tevra", ValueError, "embedded null character"),
]


@pytest.mark.parametrize("path, error, text", PATH_REFUSALS, ids=[repr(p[0]) for p in PATH_REFUSALS])
def test_refused_paths_leave_the_writer_open(tmp_path, monkeypatch, path, error, text):
    monkeypatch.chdir(tmp_path)
    writer = native.TevraWriter()
    writer.add_row_group(int_morsel([1]))
    with pytest.raises(error) as caught:
        writer.write_to(path)
    if text is not None:
        assert str(caught.value) == text
    assert list(tmp_path.iterdir()) == []
    # still open: a row group can be added and the file completed
    writer.add_row_group(int_morsel([2]))
    assert writer.write_to("good.tevra") == writer.nbytes
    assert native.read_metadata((tmp_path / "good.tevra").read_bytes())["row_count"] == 2


def expect_cannot_create(call, target):
    """The refusal to create the temporary beside `target`, whose name ends in 10 random characters."""
    with pytest.raises(native.TevraError) as caught:
        call()
    assert caught.value.code == "Malformed"
    assert re.fullmatch(re.escape(f"Malformed: cannot create '{target}.tevra-partial.") + "[0-9A-Za-z]{10}"
                        + re.escape("': No such file or directory"), str(caught.value)), str(caught.value)


def test_a_failed_disk_write_loses_nothing(tmp_path):
    writer = native.TevraWriter()
    writer.add_row_group(sample_morsel())
    missing = tmp_path / "missing" / "part.tevra"
    expect_cannot_create(lambda: writer.write_to(str(missing)), missing)
    size = writer.nbytes
    # the completed image is still there: written elsewhere ...
    target = tmp_path / "part.tevra"
    assert writer.write_to(str(target)) == size == target.stat().st_size
    # ... and, once delivered, it is not delivered again
    expect_tevra_error(lambda: writer.write_to(str(target)), "Malformed", "this TevraWriter is already finished")

    other = native.TevraWriter()
    other.add_row_group(sample_morsel())
    expect_cannot_create(lambda: other.write_to(str(missing)), missing)
    assert other.finish() == target.read_bytes()
    expect_tevra_error(other.finish, "Malformed", "this TevraWriter is already finished")


def test_a_call_that_overlaps_another_is_refused(tmp_path):
    # add_row_group encodes with the interpreter lock released; zstd at its
    # highest level keeps it busy for a good part of a second on 2 MiB of
    # random integers, and meanwhile every other call on the writer is refused.
    rng = random.Random(5)
    big = int_morsel([rng.randrange(1 << 40) for _ in range(1 << 18)])
    writer = native.TevraWriter(codec="zstd", zstd_level=22)
    outcome = []

    def add():
        try:
            writer.add_row_group(big)
            outcome.append(None)
        except Exception as e:  # reported below, not lost in the thread
            outcome.append(e)

    thread = threading.Thread(target=add)
    thread.start()
    try:
        refusals = []
        deadline = time.monotonic() + 60
        while not refusals and time.monotonic() < deadline:
            try:
                writer.row_group_count
                time.sleep(0.001)  # lets the other thread start its call
            except RuntimeError as e:
                refusals.append(str(e))
        assert refusals == ["this TevraWriter is in use by another thread"]
        for call in (lambda: writer.nbytes, writer.finish, lambda: writer.add_row_group(sample_morsel()),
                     lambda: writer.write_to(str(tmp_path / "other.tevra"))):
            with pytest.raises(RuntimeError, match="this TevraWriter is in use by another thread"):
                call()
    finally:
        thread.join(120)
    # The overlapping call completed whole, and the writer is usable again.
    assert outcome == [None]
    assert writer.row_group_count == 1
    target = tmp_path / "part.tevra"
    assert writer.write_to(str(target)) == target.stat().st_size
    assert native.read_metadata(target.read_bytes())["row_count"] == 1 << 18


# --- the type ------------------------------------------------------------------------

def test_type_and_instances():
    assert native.TevraWriter.__module__ == "tevra.tevra_native"
    assert native.TevraWriter.__qualname__ == "TevraWriter"
    writer = native.TevraWriter()
    assert not gc.is_tracked(writer)
    with pytest.raises(AttributeError):
        writer.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(writer)
    with pytest.raises(AttributeError):
        writer.nbytes = 5


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy,
                                       lambda w: w.__setstate__(None)])
def test_pickling_is_refused(operation):
    writer = native.TevraWriter()
    with pytest.raises(TypeError, match="cannot pickle 'tevra.tevra_native.TevraWriter' object"):
        operation(writer)


def test_subclasses():
    finalised = []

    class Named(native.TevraWriter):
        def __init__(self, name):
            self.name = name

    class Keyworded(native.TevraWriter):
        def __del__(self):
            finalised.append(self.nbytes)

    with pytest.raises(TypeError, match=r"TevraWriter\(\) takes exactly 0 positional arguments \(1 given\)"):
        Named("x")
    writer = Keyworded(codec="lz4")
    writer.add_row_group(int_morsel([1]))
    assert native.read_morsel(writer.finish(), 0).to_pydict() == {"a": [1]}
    size = writer.nbytes
    del writer
    gc.collect()
    assert finalised == [size]


def test_docstrings():
    doc = paragraphs(native.TevraWriter.__doc__)
    assert doc[0] == "Builds a .tevra file of one or more row groups, a row group at a time."
    assert doc[1].startswith("Streaming by construction: a caller decodes a row group, hands it over, and drops it.")
    assert "read_acceleration=True" in doc[2] and 'codec="lz4"' in doc[2] and '"part-0000.tevra"' in doc[2]
    assert doc[3] == ("Every row group must share one schema; a divergent one is rejected rather than written into "
                      "a file whose index does not describe it.")
    assert paragraphs(native.TevraWriter.finish.__doc__) == [
        "Complete the file and return it as bytes.",
        "This COPIES the whole image. Prefer write_to() for anything large \u2014 a packed file of a wide schema is "
        "hundreds of megabytes and this doubles the peak for no reason."]
    assert paragraphs(native.TevraWriter.write_to.__doc__) == [
        "Complete the file and write it to `path`, with no intermediate copy; return the file's size in bytes.",
        "Writes to a temporary alongside the target and renames, so a concurrent reader never observes a "
        "half-written file."]
    assert paragraphs(native.TevraWriter.nbytes.__doc__) == [
        "Bytes written so far. Meaningful before finish() as well as after \u2014 it is what a caller watches to "
        "decide a file is big enough."]
    assert native.TevraWriter.add_row_group.__doc__ is None
    assert native.TevraWriter.row_group_count.__doc__ is None
