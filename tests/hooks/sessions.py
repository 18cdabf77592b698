"""A 40-call Claude Code session fixing a bug, as hook events.

The user asks for a fix; the agent looks around, runs the tests, edits,
runs them again, and so on until they pass, then tidies up. In the looping
version, after one edit the agent runs the same failing test three times in
a row without changing anything: the third run must be refused, and nothing
else in either version.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from payloads import claude_failure, claude_post, claude_pre, claude_prompt

ROOT = "/home/dev/shop"
TEST = "python -m pytest tests/test_export.py -q"


@dataclass(frozen=True)
class Call:
    tool: str
    tool_input: dict[str, Any]
    response: Any = None
    error: str | None = None


def _read(path: str, offset: int | None = None) -> Call:
    args: dict[str, Any] = {"file_path": f"{ROOT}/{path}"}
    if offset is not None:
        args["offset"] = offset
        args["limit"] = 60
    text = f"{path} from line {offset or 1}: ..."
    return Call("Read", args, {"type": "text", "file": {"filePath": args["file_path"], "content": text}})


def _edit(old: str, new: str, path: str = "shop/export.py") -> Call:
    args = {"file_path": f"{ROOT}/{path}", "old_string": old, "new_string": new}
    return Call("Edit", args, {"filePath": args["file_path"], "oldString": old, "newString": new})


def _shell(command: str, description: str, stdout: str = "", failure: str | None = None) -> Call:
    args = {"command": command, "description": description}
    if failure is not None:
        return Call("Bash", args, error=f"Exit code 1\n{failure}")
    return Call("Bash", args, {"stdout": stdout, "stderr": "", "interrupted": False,
                               "isImage": False})


def _tests(description: str, failed: list[str], passed: int) -> Call:
    if not failed:
        return _shell(TEST, description, stdout=f"{passed} passed in 0.41s")
    lines = "\n".join(f"FAILED tests/test_export.py::{name} - AssertionError" for name in failed)
    return _shell(TEST, description, failure=f"{lines}\n{len(failed)} failed, {passed} passed in 0.38s")


HEAD = [
    Call("Glob", {"pattern": "**/*export*.py"}, {"filenames": [f"{ROOT}/shop/export.py",
                                                                f"{ROOT}/tests/test_export.py"]}),
    _read("shop/export.py"),
    _read("tests/test_export.py"),
    Call("Grep", {"pattern": "def write_rows", "path": ROOT, "output_mode": "content"},
         {"mode": "content", "content": "shop/export.py:41:def write_rows(rows, out):"}),
    _tests("Run the export tests", ["test_last_row_kept", "test_header_once"], 5),
    _read("shop/export.py", 35),
    _edit("for i in range(len(rows) - 1):", "for i in range(len(rows)):"),
    _tests("Run the export tests again", ["test_header_once"], 6),
]

LOOP = [  # the same failing run, twice more, with nothing changed in between
    _tests("Re-run the failing test", ["test_header_once"], 6),
    _tests("Run the tests once more", ["test_header_once"], 6),
]

TAIL = [
    _read("tests/test_export.py", 80),
    Call("Grep", {"pattern": "writeheader", "path": f"{ROOT}/shop", "output_mode": "content"},
         {"mode": "content", "content": "shop/export.py:44:    writer.writeheader()\n"
                                        "shop/export.py:52:        writer.writeheader()"}),
    _read("shop/export.py", 44),
    _edit("        writer.writeheader()\n", ""),
    _tests("Run the export tests after the header fix", [], 7),
    _shell("python -m pytest -q", "Run the whole test suite",
           failure="FAILED tests/test_api.py::test_export_endpoint - KeyError: 'rows'\n"
                   "1 failed, 41 passed in 2.10s"),
    _read("tests/test_api.py"),
    _read("shop/api.py"),
    Call("Grep", {"pattern": "write_rows\\(", "path": ROOT, "output_mode": "files_with_matches"},
         {"mode": "files_with_matches", "filenames": ["shop/api.py", "shop/export.py"]}),
    _edit("write_rows(payload['rows'], out)", "write_rows(payload.get('rows', []), out)",
          "shop/api.py"),
    _shell("python -m pytest -q", "Run the whole test suite again", stdout="42 passed in 2.05s"),
    _shell("ruff check shop tests", "Lint", stdout="All checks passed!"),
    _shell("ruff format --check shop tests", "Check formatting",
           failure="Would reformat: shop/api.py\n1 file would be reformatted"),
    _shell("ruff format shop/api.py", "Format the API module", stdout="1 file reformatted"),
    _shell("ruff format --check shop tests", "Check formatting again",
           stdout="24 files already formatted"),
    _shell("git status --short", "Show changed files", stdout=" M shop/api.py\n M shop/export.py"),
    _shell("git diff --stat", "Summarise the diff",
           stdout=" shop/api.py    | 2 +-\n shop/export.py | 3 +--\n 2 files changed"),
    _read("CHANGELOG.md"),
    _edit("## Unreleased\n", "## Unreleased\n\n- CSV export keeps the last row.\n", "CHANGELOG.md"),
    _shell("git add -A", "Stage the changes"),
    _shell("git commit -m 'Fix CSV export dropping the last row'", "Commit the fix",
           stdout="[fix-export 3f2a91c] Fix CSV export dropping the last row\n 3 files changed"),
    _shell("git log --oneline -3", "Show the last commits",
           stdout="3f2a91c Fix CSV export dropping the last row\n8d0c4e2 Add API export\n"),
    Call("TodoWrite", {"todos": [{"content": "Fix export", "status": "completed",
                                  "activeForm": "Fixing export"}]}, {"oldTodos": [], "newTodos": []}),
    _shell("python -m pytest -q", "Final full run", stdout="42 passed in 2.02s"),
    _read("shop/export.py", 35),
    _shell("git status --short", "Confirm a clean tree", stdout=""),
    _shell("python -c 'import shop; print(shop.__version__)'", "Print the version", stdout="1.4.0"),
    Call("WebSearch", {"query": "python csv DictWriter writeheader twice"},
         {"results": [{"title": "csv - CSV File Reading and Writing", "url": "https://docs.python.org"}]}),
    _shell("ruff check shop tests", "Lint once more after the changelog", stdout="All checks passed!"),
    _read("README.md"),
    Call("Grep", {"pattern": "CSV", "path": f"{ROOT}/docs", "output_mode": "files_with_matches"},
         {"mode": "files_with_matches", "filenames": ["docs/export.md"]}),
    _shell("git push origin fix-export", "Push the branch",
           stdout="To origin\n * [new branch]      fix-export -> fix-export"),
]

SESSION = HEAD + TAIL
LOOPING = HEAD + LOOP + TAIL[: 40 - len(HEAD) - len(LOOP)]
LOOP_REFUSED_AT = len(HEAD) + len(LOOP) - 1
"""The index of the refused call: the third identical failing run."""

assert len(SESSION) == len(LOOPING) == 40


def events(session_id: str, call: Call, n: int) -> tuple[dict[str, Any], dict[str, Any]]:
    """The PreToolUse event of a call and the event of its outcome."""
    use_id = f"toolu_01{session_id[:6]}{n:016d}"
    before = claude_pre(session_id, call.tool, call.tool_input, use_id)
    if call.error is not None:
        after = claude_failure(session_id, call.tool, call.tool_input, call.error, use_id)
    else:
        after = claude_post(session_id, call.tool, call.tool_input, call.response, use_id)
    return before, after


def prompt(session_id: str) -> dict[str, Any]:
    return claude_prompt(session_id, "The CSV export drops the last row; fix it and make the tests pass.")
