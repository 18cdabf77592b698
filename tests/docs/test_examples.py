"""Every code block of the README, CONTRIBUTING.md and the documentation site
is run or checked, with Sybil reading the Markdown.

- ``python``: run in order, sharing one namespace per page, in a fresh
  working folder that holds ``policy.yaml`` (examples/agent_policy.yaml)
  and the checkout's ``examples/``;
- ``output``: the standard output of the Python block before it, where
  ``...`` stands for any text (ids, times);
- ``yaml``: read; a policy (``policies:``) must build a ``Guard``, and a
  vantorell configuration is given to the C example program when
  ``TARNWICK_VERIFY`` names it (CI does);
- ``sh``: ``bash -n``, every command must exist (on PATH or in the
  checkout) and ``tarnwick-sidecar`` options must parse;
- ``json``: read, with ``[ ... ]`` standing for items left out;
- ``c``: compiled against ``include/vantorell.h``.

A block in any other language fails the page, so none goes unchecked.
"""

from __future__ import annotations

import asyncio
import contextlib
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
import yaml
from sybil import Example, Sybil
from sybil.evaluators.python import PythonEvaluator
from sybil.parsers.markdown import ClearNamespaceParser, CodeBlockParser, PythonCodeBlockParser, SkipParser

from tarnwick_adapters import Guard

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted(
    [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *(ROOT / "docs").rglob("*.md")],
    key=lambda p: str(p),
)
CHECKED = {"python", "output", "yaml", "sh", "json", "c"}
VANTORELL_KEYS = {"strictness", "max_repeats", "ignore_args", "history_window", "rules", "defaults", "tools"}
# Package managers of other systems, named in install tables.
ELSEWHERE = {"brew", "dnf"}
# Words before the command, and builtins whose arguments are no command.
PREFIXES = {"sudo", "env", "then", "do"}
BUILTINS = {"cd", "export", "source", ".", "echo", "set"}


def check_output(example: Example) -> None:
    printed = example.namespace.get("_printed", "")
    pattern = ".*?".join(re.escape(part) for part in example.parsed.split("..."))
    assert re.fullmatch(pattern, printed, flags=re.DOTALL), (
        f"the block before printed:\n{printed}\nthe page shows:\n{example.parsed}"
    )


def check_yaml(example: Example) -> None:
    document = yaml.safe_load(example.parsed)
    if isinstance(document, dict) and "policies" in document:
        Guard(example.parsed)  # raises PolicyError for anything the Guard refuses
    elif isinstance(document, dict) and set(document) <= VANTORELL_KEYS:
        verify = os.environ.get("TARNWICK_VERIFY")
        if not verify:
            if os.environ.get("CI"):
                pytest.fail("TARNWICK_VERIFY must name the built examples/verify program in CI")
            return
        config = Path("vantorell.yaml")
        config.write_text(example.parsed)
        done = subprocess.run([verify, str(config)], input="", capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    else:
        raise AssertionError(f"a YAML block that is neither a policy nor a vantorell configuration: {document!r}")


def _commands(script: str) -> Iterator[list[str]]:
    script = re.sub(r"\\\n", " ", script)
    for line in script.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", line)
        for part in re.split(r"&&|\|\||;|\|", line):
            part = re.sub(r"\$\([^)]*\)", "X", part)
            words = shlex.split(part, comments=True)
            while words and (re.match(r"^\w+=", words[0]) or words[0] in PREFIXES):
                words = words[1:]
            if words and words[0] not in BUILTINS:
                yield words


def check_shell(example: Example) -> None:
    script = example.parsed
    done = subprocess.run(["bash", "-n"], input=script, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    for words in _commands(script):
        # "$root/.venv/bin/python": a path in the checkout, named through a variable.
        program = re.sub(r"^\$\w+/", "", words[0])
        if program in ELSEWHERE:
            continue
        if program.startswith("./"):
            assert f"-o {program[2:]}" in script, f"{program} is built nowhere in the block"
            continue
        if "/" in program:
            assert (ROOT / program).exists(), f"{program} is not in the checkout"
            continue
        found = shutil.which(program) or shutil.which(program, path=str(Path(sys.executable).parent))
        assert found, f"{program} is not installed"
        if program == "tarnwick-sidecar":
            from tarnwick_sidecar.cli import parse_args

            parse_args(words[1:])  # exits with status 2 on an unknown option


def check_json(example: Example) -> None:
    # "[ ... the same ... ]" stands for items left out of an excerpt.
    json.loads(re.sub(r"\[\s*\.\.\.[^\[\]]*\]", "[]", example.parsed))


def check_c(example: Example) -> None:
    compiler = shutil.which("cc")
    assert compiler, "a C compiler is needed to check the C blocks"
    source = example.parsed if "#include" in example.parsed else "#include <vantorell.h>\n" + example.parsed
    done = subprocess.run(
        [compiler, "-std=c99", "-Wall", "-Werror", "-fsyntax-only", f"-I{ROOT / 'include'}", "-x", "c", "-"],
        input=source,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr


def refuse(example: Example) -> None:
    raise AssertionError("a code block in a language that no test checks")


class AnyOtherLanguage(CodeBlockParser):
    def __call__(self, document):  # type: ignore[no-untyped-def]
        for region in self.lexers(document):
            if region.lexemes["arguments"] not in CHECKED:
                region.parsed = region.lexemes["source"]
                region.evaluator = refuse
                yield region


SYBIL = Sybil(
    parsers=[
        PythonCodeBlockParser(),
        CodeBlockParser("output", check_output),
        CodeBlockParser("yaml", check_yaml),
        CodeBlockParser("sh", check_shell),
        CodeBlockParser("json", check_json),
        CodeBlockParser("c", check_c),
        AnyOtherLanguage("any"),
        SkipParser(),
        ClearNamespaceParser(),
    ],
)


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_block_of_the_page_runs(
    page: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, request: pytest.FixtureRequest
) -> None:
    monkeypatch.chdir(tmp_path)
    # As in the root of a checkout, with policy.yaml beside.
    shutil.copy(ROOT / "examples" / "agent_policy.yaml", tmp_path / "policy.yaml")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    document = SYBIL.parse(page)
    # A default event loop for the frameworks' run_sync helpers, closed after
    # the page, so that -W error sees no loop left open.
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    request.addfinalizer(lambda: (asyncio.set_event_loop(None), loop.close()))
    for example in document:
        printed = io.StringIO()
        try:
            with contextlib.redirect_stdout(printed):
                example.evaluate()
        except Exception as error:
            raise AssertionError(f"{page.relative_to(ROOT)}, line {example.line}: {error}") from error
        if isinstance(example.region.evaluator, PythonEvaluator):
            document.namespace["_printed"] = printed.getvalue()


def test_every_vantorell_configuration_error_in_the_docs_is_refused(tmp_path: Path) -> None:
    verify = os.environ.get("TARNWICK_VERIFY")
    if not verify:
        if os.environ.get("CI"):
            pytest.fail("TARNWICK_VERIFY must name the built examples/verify program in CI")
        pytest.skip("TARNWICK_VERIFY does not name the built examples/verify program")
    page = (ROOT / "docs" / "vantorell.md").read_text()
    table = page.split("## Configuration errors", 1)[1]
    rows = re.findall(r"^\| `(.*?)` \| (.+) \|$", table, flags=re.MULTILINE)
    assert len(rows) >= 10
    config = tmp_path / "config.yaml"
    for text, why in rows:
        config.write_text(text)
        done = subprocess.run([verify, str(config)], input="", capture_output=True, text=True)
        assert done.returncode == 2, f"{text!r} ({why}) was accepted"
    config.write_text("max_repeats: 3\n")
    assert subprocess.run([verify, str(config)], input="").returncode == 0
