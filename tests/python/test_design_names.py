"""scripts/check-design-names: every path that the design note writes in backticks is in the tree,
every code name is in the code, declared in the file the note places it in and a member of what
it names, and backticks pair within a block; each fault is named with its line."""
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-design-names"

TREE = {
    "CMakeLists.txt": 'option(TEVRA_OPTION "an option" OFF)\n',
    "src/tevra/core/status.h": "namespace tevra {\nclass Status;\n"
                               "struct Layout { static void check_entry(); };\n}\n"
                               "#define TEVRA_RETURN_IF_ERROR(expr)\n",
    "src/tevra/writer/section_writer.h": "struct SectionWriter {\n"
                                         "  void emit(int write_u32_stream_count);\n};\n"
                                         "void write_index_sections(SectionWriter& writer);\n",
    "src/tevra/writer/section_writer.cpp": "void write_u32_stream() {}\n"
                                           "void SectionWriter::write_slot_lanes() {}\n"
                                           "void scan_selection() {}\n",
    "src/tevra/writer/column_encoding.cpp": "void encode_column() { scan_selection(); }\n",
    "src/tevra/writer/file_writer.h": "struct WriteOptions { bool read_acceleration = false; };\n"
                                      "class FileWriter {\n public:\n"
                                      "  void add(const WriteOptions& options);\n};\n",
    "src/tevra/analysis/ordering.cpp": "// order_less, the strict total order the sort uses\n"
                                       "bool order_column() { return true; }\n",
    "src/tevra_native/errors.h": "int _check();\n",
    "src/tevra_native/errors.cpp": 'static const char kCheck[] = "_check";\n',
    "src/tevra_native/gil.h": "int call_library();\nint call_library_unlocked();\n",
    "src/tevra_native/state.h": 'struct Ref {};\nconst char* kClosed = "TevraWriter is closed";\n',
    "src/tevra_native/state.cpp": 'const char* kTevraError = "TevraError";  // Ref\n',
    "scripts/check-includes": "",
    "scripts/summary.py": "# only_in_python_comment\n"
                          "def summarise_runs():\n"
                          '    """Counts docstring_name."""\n'
                          "    return '# python_word_in_a_string'\n",
    "scripts/run": "#!/usr/bin/env bash\n# only_in_shell_comment\n"
                   "run_all() { echo $# shell_word_after_count; }\nJOBS=4\n",
    "docs/notes.md": "`encode_column` is described here\n",
    "ambrel_standin/CMakeLists.txt": "",
    "ambrel_standin/src/errors.h": "",
    "ambrel_standin/src/morsel_module.cpp": "",
}
UNTRACKED = {"src/tevra/core/leftover.cpp": "void leftover_name() {}\n"}


# The faults, each as (its line within the block, the message).
def absent(span, at=0):
    return at, f"`{span}` is not in the tree"


def not_declared(name, *paths, at=0, member_of=None):
    return at, (f"`{name}` is not declared in " + " or ".join(f"`{p}`" for p in paths)
                + (f" as a member of {member_of}" if member_of else ""))


def no_member(owner, member, at=0):
    return at, f"`{owner}::{member}`: no member {member} of {owner}"


def ambiguous(span, *found, at=0):
    return at, f"`{span}` is ambiguous ({', '.join(found)}): write its path whole"


def unpaired(at=0):
    return at, "unpaired backtick"


NOTE = [
    # a block of the note (blocks are set apart by blank lines), the faults it must give
    ("`core/status.h`, the library's path without its `tevra/`", []),
    ("`tevra_native/errors.cpp` under src, `errors.cpp` by its bare name", []),
    ("`scripts/check-includes` and `ambrel_standin/` from the root", []),
    ("`src/morsel_module.cpp` is the stand-in's, no path of src/ being one", []),
    ("`core/gone.h` was moved, `src/tevra/core/status.h/` is no folder",
     [absent("core/gone.h"), absent("src/tevra/core/status.h/")]),
    ("`errors.h` is the module's and the stand-in's,\n`CMakeLists.txt` the root's and the stand-in's",
     [ambiguous("errors.h", "src/tevra_native/errors.h", "ambrel_standin/src/errors.h"),
      ambiguous("CMakeLists.txt", "CMakeLists.txt", "ambrel_standin/CMakeLists.txt", at=1)]),
    ("`tevra_native/errors.h` and `ambrel_standin/CMakeLists.txt` written whole", []),
    ("`Status`, `check_entry()`, `_check` (a string), `TEVRA_` (a prefix)", []),
    ("`check_record` was renamed, `Stat` is no whole word", [absent("check_record"), absent("Stat")]),
    ("`order_less` is only in a comment, `leftover_name` only in an untracked file",
     [absent("order_less"), absent("leftover_name")]),
    ("`Layout::check_entry` and `tevra.Layout`, but `Layout::screen_kind`",
     [absent("Layout::screen_kind")]),
    ("`SectionWriter::emit` is declared in its body, `SectionWriter::write_slot_lanes` defined", []),
    ("`SectionWriter::write_index_sections` is a function beside it,\n"
     "`SectionWriter::write_u32_stream_count` a parameter",
     [no_member("SectionWriter", "write_index_sections"),
      no_member("SectionWriter", "write_u32_stream_count", at=1)]),
    ("`write_u32_stream` in `writer/section_writer.cpp`, `encode_column` in\n"
     "`writer/column_encoding.cpp` (a placing over a line break)", []),
    ("`write_u32_stream` in `writer/column_encoding.cpp`",
     [not_declared("write_u32_stream", "writer/column_encoding.cpp")]),
    ("`emit`, `write_index_sections` or `write_u32_stream` in `writer/section_writer.h`",
     [not_declared("write_u32_stream", "writer/section_writer.h")]),
    ("`order_less` in `analysis/ordering.cpp`", [not_declared("order_less", "analysis/ordering.cpp")]),
    ("| file | holds |\n|---|---|\n"
     "| `state.h`, `state.cpp` | `Ref` and `TevraError`, a string; `_check` in `tevra_native/errors.h` |", []),
    ("| `state.h`, `state.cpp` | `encode_column` |", [not_declared("encode_column", "state.h", "state.cpp")]),
    ("`tevra_native/<name>.h` is a placeholder", []),
    ('`#include "tevra/core/status.h"`, but `#include "tevra/core/gone.h"`',
     [absent('#include "tevra/core/gone.h"')]),
    ("fragments: `[[nodiscard]]`, `len > end`, `96`, `call(expr)`, `core/*.h`", []),
    ("a span that runs `over\na line break` and `gone_name` after it", [absent("gone_name", at=1)]),
    ("`Status` and then a stray `", [unpaired()]),
    ("`gone_after_stray` is still checked", [absent("gone_after_stray")]),
    ("a span opened `here", [unpaired()]),
    ("does not close` across a blank line", [unpaired()]),
    ("| a cell's `span | ends` in its cell |", [unpaired(), unpaired()]),
    # Placed: declared in the file, not merely used or written in a string there.
    ("`scan_selection` in `writer/section_writer.cpp`; `TevraError` in `state.cpp`, a string", []),
    ("`scan_selection` in `writer/column_encoding.cpp`, which only calls it",
     [not_declared("scan_selection", "writer/column_encoding.cpp")]),
    ("`TevraWriter` in `state.h`, only in a message there",
     [not_declared("TevraWriter", "state.h")]),
    ("`docstring_name` in `scripts/summary.py`", [not_declared("docstring_name", "scripts/summary.py")]),
    ("`summarise_runs` in `scripts/summary.py`, `JOBS` and `run_all` in `scripts/run`,\n"
     "`TEVRA_OPTION` in `./CMakeLists.txt`, the root's", []),
    ("`encode_column` in `docs/notes.md`",
     [(0, "`encode_column` is placed in `docs/notes.md`, which holds no code")]),
    ("`write_u32_stream`, `emit` and `write_index_sections` in `writer/section_writer.h`",
     [not_declared("write_u32_stream", "writer/section_writer.h")]),
    # A.B as a member, as A::B is.
    ("`WriteOptions.read_acceleration` in `writer/file_writer.h`", []),
    ("`FileWriter.read_acceleration` in `writer/file_writer.h`, `FileWriter.add` placed nowhere,\n"
     "`FileWriter.read_acceleration` placed nowhere",
     [not_declared("FileWriter.read_acceleration", "writer/file_writer.h", member_of="FileWriter"),
      (1, "`FileWriter.read_acceleration`: no member read_acceleration of FileWriter")]),
    # A prefix is a macro's; a name cut short is not in the tree.
    ("`call_library` but `call_library_`", [absent("call_library_")]),
    # Comments by the file's kind: Python's and shell's #, but not $#.
    ("`only_in_python_comment` and `only_in_shell_comment`, but `shell_word_after_count`\n"
     "and `python_word_in_a_string`",
     [absent("only_in_python_comment"), absent("only_in_shell_comment")]),
    # Blocks: a list item, a heading and a fence each stand alone.
    ("- a list item's `stray\n- and the next item's` stray", [unpaired(), unpaired(at=1)]),
    ("## a heading's `stray\nand the paragraph's` stray", [unpaired(), unpaired(at=1)]),
    ("~~~\na fence holds no spans: `gone_in_fence`, a stray `\n~~~", []),
    # Stray backticks are named where they are.
    ("a stray ` here and\nanother ` there", [unpaired(), unpaired(at=1)]),
    ("`Status` and a stray`\nthen a line\nand `Status` again", [unpaired()]),
    ("`` `Status` `` is Markdown's form for a span that holds backticks", []),
]


def make_tree(root, files):
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


def check(note, tree):
    return subprocess.run([str(SCRIPT), str(note), str(tree)], capture_output=True, text=True)


def test_faults_of_the_note_are_named_with_their_lines(tmp_path):
    tree = tmp_path / "tree"
    make_tree(tree, TREE)
    subprocess.run(["git", "init", "-q", str(tree)], check=True)
    subprocess.run(["git", "-C", str(tree), "add", *TREE], check=True)
    make_tree(tree, UNTRACKED)
    note = tmp_path / "design.md"
    note.write_text("\n\n".join(block for block, _ in NOTE) + "\n")

    result = check(note, tree)
    named, line = [], 1
    for block, faults in NOTE:
        named += [f"{note}:{line + at}: {message}" for at, message in faults]
        line += block.count("\n") + 2
    assert result.returncode == 1
    assert result.stderr.splitlines() == [*named, f"{len(named)} fault(s) in the spans of {note}"]

    # The note without them passes, silently.
    note.write_text("\n\n".join(block for block, faults in NOTE if not faults) + "\n")
    result = check(note, tree)
    assert (result.returncode, result.stderr) == (0, "")


def test_a_tree_that_git_does_not_track_is_refused(tmp_path):
    make_tree(tmp_path / "tree", TREE)
    note = tmp_path / "design.md"
    note.write_text("`Status`\n")
    result = check(note, tmp_path / "tree")
    assert (result.returncode, result.stderr) == (
        1, f"{tmp_path / 'tree'}: not a git repository (git rev-parse --show-toplevel fails there); "
           "the tree is the files git tracks\n")
