"""Normal forms of tool-call arguments: what the sidecar compares.

Two forms are derived from the argument text of a call:

* the *identity*: the canonical JSON text (keys sorted, no whitespace). Two
  calls with the same identity are the same call, which the orchestrator's
  exact detector already reports;
* the *shape*: the arguments flattened into fields, with volatile-looking
  members set aside, strings case- and whitespace-folded and paths
  normalised. Each field is an *atom*, compared for equality (numbers,
  booleans, paths, URLs, single words), or a *text* of several words, split
  into its "hard" tokens (anything with digits, slashes, dots or dashes,
  compared for equality) and its plain words (compared by a scorer).

>>> shape = normalise('{"query": "Python  Tutorials", "request_id": "a81f"}', DEFAULT_VOLATILE_KEYS)
>>> shape.texts[0].words
('python', 'tutorial')
"""

from __future__ import annotations

import hashlib
import json
import posixpath
import re
import sys
from dataclasses import dataclass
from typing import Any

# Member names whose values change on every call without changing what the
# call asks for. Compared after dropping "_" and "-" and folding case.
DEFAULT_VOLATILE_KEYS: frozenset[str] = frozenset(
    {
        "requestid",
        "reqid",
        "traceid",
        "spanid",
        "correlationid",
        "idempotencykey",
        "nonce",
        "ts",
        "timestamp",
        "sentat",
        "cachebuster",
    }
)

# Words that carry no meaning of their own in a search or a question.
STOP_WORDS: frozenset[str] = frozenset(
    "a an and are as at be by do does for from how i in is it me my of on or "
    "please show the to vs what which with".split()
)

# A text keeps at most this many words; the rest is folded into one digest
# token, so a huge argument costs a bounded amount of memory.
MAX_WORDS = 200
# At most this many fields per call; the rest likewise becomes one digest.
MAX_FIELDS = 256

_DATETIME = re.compile(r"^\d{4}-\d{2}-\d{2}[t ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(z|[+-]\d{2}:?\d{2})?$")
_URL = re.compile(r"^[a-z][a-z0-9+.-]*://")
_WORD = re.compile(r"^[^\W\d_]+$")
_QUOTES = "\"'`()[]{}<>"
_TRAILING = ".,;:!?"


@dataclass(frozen=True, slots=True)
class Text:
    """A string argument of several words.

    `hard` holds its tokens that must match exactly (sorted), `words` its
    folded plain words without stop words (sorted), `phrase` the folded text
    as written (for scorers that read whole phrases).
    """

    path: str
    hard: tuple[str, ...]
    words: tuple[str, ...]
    phrase: str


@dataclass(frozen=True, slots=True)
class Shape:
    """The normalised arguments of one call.

    `key` gathers everything that must be equal for two calls to be close:
    the atoms with their paths and each text's path and hard tokens. `texts`
    are the parts compared by similarity, in the order of `key`.
    """

    key: tuple[object, ...]
    texts: tuple[Text, ...]


def identity(arguments: str) -> str:
    """The canonical JSON text of `arguments`; text that is not JSON stands for itself.

    >>> identity('{"b": 2, "a": [1, "x"]}')
    '{"a":[1,"x"],"b":2}'
    """
    try:
        value = json.loads(arguments)
        return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    except (ValueError, RecursionError):
        return arguments


def fold_key(name: str) -> str:
    """How member names are matched against volatile names: `Request-ID` -> `requestid`."""
    return name.replace("_", "").replace("-", "").casefold()


def normalise(arguments: str, volatile_keys: frozenset[str]) -> Shape:
    """The shape of an argument text; text that is not JSON is read as one string.

    Arguments nested too deeply to walk become one opaque atom.

    `volatile_keys` are folded member names (see `fold_key`) set aside
    wherever they appear.
    """
    atoms: list[tuple[str, str]] = []
    texts: list[Text] = []
    try:
        _flatten(json.loads(arguments), "", volatile_keys, atoms, texts)
    except ValueError:
        _string(arguments, "", atoms, texts)
    except RecursionError:
        # Nested too deep to walk: only an equal text can match it.
        atoms[:], texts[:] = [("#", _digest(arguments))], []
    if len(atoms) + len(texts) > MAX_FIELDS:
        atoms, texts = _cap(atoms, texts)
    atoms.sort()
    texts.sort(key=lambda t: (t.path, t.hard, t.words))
    key = (tuple(atoms), tuple((t.path, t.hard) for t in texts))
    return Shape(key, tuple(texts))


def _flatten(
    value: Any,
    path: str,
    volatile: frozenset[str],
    atoms: list[tuple[str, str]],
    texts: list[Text],
) -> None:
    if isinstance(value, dict):
        if not value:
            atoms.append((path, "{}"))
        for name, member in value.items():
            if fold_key(name) in volatile:
                continue
            _flatten(member, f"{path}.{name}", volatile, atoms, texts)
    elif isinstance(value, list):
        # Elements are compared as a bag: a reordered list is the same list.
        if not value:
            atoms.append((path, "[]"))
        for element in value:
            _flatten(element, path + "[]", volatile, atoms, texts)
    elif isinstance(value, str):
        _string(value, path, atoms, texts)
    elif isinstance(value, bool) or value is None:
        atoms.append((path, json.dumps(value)))
    elif isinstance(value, float) and value.is_integer() and abs(value) < 2**53:
        atoms.append((path, str(int(value))))
    else:
        atoms.append((path, repr(value)))


def _string(value: str, path: str, atoms: list[tuple[str, str]], texts: list[Text]) -> None:
    folded = " ".join(value.casefold().split())
    if _DATETIME.match(folded):
        return  # a point in time: volatile-looking
    if _URL.match(folded) and " " not in folded:
        atoms.append((path, _url(folded)))
        return
    tokens = [t for t in (raw.strip(_QUOTES).rstrip(_TRAILING) for raw in folded.split(" ")) if t]
    if len(tokens) <= 1:
        atoms.append((path, _token(tokens[0]) if tokens else ""))
        return
    hard: list[str] = []
    words: list[str] = []
    for token in tokens:
        if _WORD.match(token):
            if token not in STOP_WORDS:
                words.append(_fold_word(token))
        else:
            hard.append(_token(token))
    if len(words) > MAX_WORDS:
        hard.append("#" + _digest(" ".join(words[MAX_WORDS:])))
        words = words[:MAX_WORDS]
    texts.append(Text(path, tuple(sorted(hard)), tuple(sorted(words)), " ".join(tokens)))


def _token(token: str) -> str:
    if "/" in token or "\\" in token:
        return _path(token)
    return token


def _fold_word(word: str) -> str:
    # Plural and third-person "s": "tutorials" -> "tutorial", "runs" -> "run".
    if len(word) > 3 and word.endswith("s") and not word.endswith(("ss", "us", "is")):
        word = word[:-1]
    # Windows hold many copies of the same few words: keep one of each.
    return sys.intern(word)


def _path(token: str) -> str:
    """`./src//a.py`, `src/a.py/`, `src\\a.py` -> `src/a.py`."""
    slashed = re.sub(r"/+", "/", token.replace("\\", "/"))
    normal = posixpath.normpath(slashed)
    return normal.rstrip("/") or "/"


def _url(url: str) -> str:
    scheme, _, rest = url.partition("://")
    rest = rest.split("#", 1)[0]
    host, slash, tail = rest.partition("/")
    tail = tail.rstrip("/")
    return f"{scheme}://{host}{slash if tail else ''}{tail}"


def _digest(text: str) -> str:
    return hashlib.blake2b(text.encode(), digest_size=12).hexdigest()


def _cap(atoms: list[tuple[str, str]], texts: list[Text]) -> tuple[list[tuple[str, str]], list[Text]]:
    atoms.sort()
    texts.sort(key=lambda t: (t.path, t.hard, t.words))
    kept_texts = texts[: MAX_FIELDS // 2]
    kept_atoms = atoms[: MAX_FIELDS - len(kept_texts)]
    rest = repr((atoms[len(kept_atoms) :], [(t.path, t.hard, t.words) for t in texts[len(kept_texts) :]]))
    kept_atoms.append(("#", _digest(rest)))
    return kept_atoms, kept_texts
