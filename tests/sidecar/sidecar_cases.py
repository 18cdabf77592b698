"""The labelled table of tool-call pairs: semantic loops and legitimate progress.

Each case is an earlier call and a later call of one tool in one session;
`loop` says whether the later call repeats the earlier one in meaning. Cases
marked `lexical_miss` are loops the default lexical scorer is known not to
see (different words for the same thing).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Case:
    name: str
    tool: str
    earlier: Any
    later: Any
    loop: bool
    lexical_miss: bool = False

    def texts(self) -> tuple[str, str]:
        return json.dumps(self.earlier), json.dumps(self.later)


def _q(text: str) -> dict[str, str]:
    return {"query": text}


CASES = [
    # Semantic loops: the same request written another way.
    Case("words reordered", "web_search", _q("python tutorial"), _q("tutorial python"), True),
    Case("plural", "web_search", _q("python tutorial"), _q("python tutorials"), True),
    Case("letter case", "web_search", _q("Python Tutorial"), _q("python tutorial"), True),
    Case("whitespace", "web_search", _q("python   tutorial "), _q("python tutorial"), True),
    Case("stop words added", "web_search", _q("rust async runtime comparison"),
         _q("comparison of rust async runtimes"), True),
    Case("question reworded", "web_search", _q("how to reverse a list in python"),
         _q("python reverse list"), True),
    Case("punctuation", "web_search", _q("what is the capital of France?"), _q("capital of france"), True),
    Case("request id changes", "web_search", {"query": "best pizza in Boston", "request_id": "a81f"},
         {"query": "Boston best pizza", "request_id": "b02c"}, True),
    Case("timestamp changes", "weather", {"city": "paris weather", "since": "2026-12-12T10:00:00Z"},
         {"city": "weather paris", "since": "2026-12-12T10:05:00Z"}, True),
    Case("other members equal", "web_search", {"q": "llm agents loop detection", "limit": 10},
         {"limit": 10.0, "q": "loop detection for LLM agents"}, True),
    Case("dot slash path", "read_file", {"path": "./src/a.py"}, {"path": "src/a.py"}, True),
    Case("dot-dot path", "read_file", {"path": "src/lib/../a.py"}, {"path": "src//a.py"}, True),
    Case("windows separators", "read_file", {"path": "src\\a.py"}, {"path": "src/a.py"}, True),
    Case("flags reordered", "run_command", {"command": "ls -la /tmp"}, {"command": "ls /tmp -la"}, True),
    Case("argv reordered", "run_command", {"argv": ["pytest", "-x", "tests/"]},
         {"argv": ["pytest", "tests", "-x"]}, True),
    Case("url trailing slash", "fetch_page", {"url": "https://Example.org/docs/"},
         {"url": "https://example.org/docs"}, True),
    Case("filler word added", "web_search", _q("rust async runtime comparison"),
         _q("rust async runtimes comparison guide"), True),
    Case("typo", "web_search", _q("python tutorial"), _q("pyhton tutorial"), True, lexical_miss=True),
    Case("synonym", "web_search", _q("cheap flights to tokyo"), _q("inexpensive flights to tokyo"), True,
         lexical_miss=True),
    Case("paraphrase", "web_search", _q("how do I undo a git commit"), _q("git revert last commit"), True,
         lexical_miss=True),
    # Legitimate progress: related but different requests.
    Case("distinct query on one topic", "web_search", _q("python decorator tutorial"),
         _q("python generator tutorial"), False),
    Case("narrower query", "web_search", _q("python tutorial"), _q("python tutorial for data science"), False),
    Case("one word changed", "web_search", _q("rust async runtime comparison"),
         _q("rust async runtime benchmarks"), False),
    Case("list topics", "web_search", _q("python list comprehension"), _q("python list sorting"), False),
    Case("version numbers", "web_search", _q("python 3.12 release notes"), _q("python 3.13 release notes"), False),
    Case("single words", "web_search", _q("tokio"), _q("async-std"), False),
    Case("next page", "web_search", {"query": "python tutorial", "page": 1}, {"query": "python tutorial", "page": 2},
         False),
    Case("next cursor", "list_items", {"cursor": "abc123"}, {"cursor": "def456"}, False),
    Case("next record", "get_record", {"id": 41}, {"id": 42}, False),
    Case("different file", "read_file", {"path": "src/a.py"}, {"path": "src/b.py"}, False),
    Case("same name, other directory", "read_file", {"path": "src/a.py"}, {"path": "tests/a.py"}, False),
    Case("test another file", "run_command", {"command": "pytest tests/test_a.py"},
         {"command": "pytest tests/test_b.py"}, False),
    Case("other page", "fetch_page", {"url": "https://example.org/async-runtimes"},
         {"url": "https://example.org/tokio-benchmarks"}, False),
    Case("other city", "weather", {"city": "Paris"}, {"city": "London"}, False),
    Case("other sort order", "list_items", {"order": "asc"}, {"order": "desc"}, False),
    Case("write new content", "edit_file", {"path": "notes.md", "content": "Tokio uses a work-stealing scheduler."},
         {"path": "notes.md", "content": "async-std follows the std API closely."}, False),
    Case("member added", "web_search", {"query": "python tutorial"}, {"query": "python tutorial", "lang": "en"},
         False),
]
