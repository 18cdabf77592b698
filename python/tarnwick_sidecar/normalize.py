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

Work and memory per call are bounded while flattening, whatever the
arguments: at most `MAX_FIELDS` fields are walked (a call with more is
compared as a whole: only an identical call matches it, as for arguments
nested too deeply or with more than `MAX_SEPARATORS` commas, which are not
even parsed); at most `MAX_TEXT_CHARS` characters of a string and
`MAX_CALL_CHARS` of a call are split into words, and the words kept cost at
most `word_bytes` (`read`'s argument); what is left over of a text is kept as
one digest token, which must be equal for two calls to be close.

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
# A call with more fields than this is compared as a whole.
MAX_FIELDS = 256
# Characters of one string, and of all the strings of a call, split into
# words; the rest of a string is folded into one digest token.
MAX_TEXT_CHARS = 4096
MAX_CALL_CHARS = 16384
# Arguments with more commas than this are not parsed: compared as a whole.
MAX_SEPARATORS = 8192
# What the words of a call may cost by default (see `read`).
DEFAULT_WORD_BYTES = 6144
# What keeping one word costs besides its string (its slot in a tuple), and
# what a text costs (its slot among the call's features, and the header of
# its word tuple once it keeps a word).
_WORD_SLOT = 8
_TEXT_SLOT = 8
_TUPLE_HEADER = sys.getsizeof(())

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
    return read(arguments, frozenset())[0]


def fold_key(name: str) -> str:
    """How member names are matched against volatile names: `Request-ID` -> `requestid`."""
    return name.replace("_", "").replace("-", "").casefold()


def normalise(arguments: str, volatile_keys: frozenset[str]) -> Shape:
    """The shape of an argument text; text that is not JSON is read as one string.

    `volatile_keys` are folded member names (see `fold_key`) set aside
    wherever they appear.
    """
    return read(arguments, volatile_keys)[1]


class _Whole(Exception):
    """The arguments are compared as a whole (too many fields, too deep)."""


_NOT_JSON = object()


def read(arguments: str, volatile_keys: frozenset[str], *, word_bytes: int = DEFAULT_WORD_BYTES) -> tuple[str, Shape]:
    """The identity and the shape of `arguments`, parsing the text once.

    Arguments compared as a whole (see the module docstring) have the shape
    of one opaque atom. The words kept over all texts cost at most
    `word_bytes` (each word its string and a tuple slot).

    >>> canonical, shape = read('{"q": "red  fox", "n": 2}', frozenset())
    >>> canonical, shape.key, shape.texts[0].words
    ('{"n":2,"q":"red  fox"}', ((('.n', '2'),), (('.q', ()),)), ('fox', 'red'))
    """
    value: Any = _NOT_JSON
    if arguments.count(",") <= MAX_SEPARATORS:
        try:
            value = json.loads(arguments)
        except ValueError:
            pass
        except RecursionError:
            return arguments, _whole(arguments)
    elif arguments[:1] in ("{", "["):
        return arguments, _whole(arguments)
    if value is _NOT_JSON:
        canonical = arguments
    else:
        try:
            canonical = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        except (ValueError, RecursionError):
            canonical = arguments
    walk = _Walk(volatile_keys, word_bytes)
    try:
        if value is _NOT_JSON:
            walk.string(arguments, "")
        else:
            walk.value(value, "")
    except (_Whole, RecursionError):
        return canonical, _whole(canonical)
    atoms, texts = walk.atoms, walk.texts
    atoms.sort()
    texts.sort(key=lambda t: (t.path, t.hard, t.words))
    key = (tuple(atoms), tuple((t.path, t.hard) for t in texts))
    return canonical, Shape(key, tuple(texts))


def _whole(text: str) -> Shape:
    return Shape(((("#", _digest(text)),), ()), ())


class _Walk:
    """Flattens one call's arguments into atoms and texts within the bounds."""

    def __init__(self, volatile: frozenset[str], word_bytes: int) -> None:
        self.volatile = volatile
        self.atoms: list[tuple[str, str]] = []
        self.texts: list[Text] = []
        self.fields = 0
        self.chars = MAX_CALL_CHARS
        self.word_bytes = word_bytes

    def value(self, value: Any, path: str) -> None:
        if isinstance(value, dict):
            if not value:
                self.atom(path, "{}")
            # In name order, so that the bounds cut the same members whatever
            # order the caller wrote them in.
            for name in sorted(value):
                if fold_key(name) in self.volatile:
                    continue
                self.value(value[name], f"{path}.{name}")
        elif isinstance(value, list):
            # Elements are compared as a bag: a reordered list is the same list.
            if not value:
                self.atom(path, "[]")
            for element in value:
                self.value(element, path + "[]")
        elif isinstance(value, str):
            self.string(value, path)
        elif isinstance(value, bool) or value is None:
            self.atom(path, json.dumps(value))
        elif isinstance(value, float) and value.is_integer() and abs(value) < 2**53:
            self.atom(path, str(int(value)))
        else:
            self.atom(path, repr(value))

    def atom(self, path: str, value: str) -> None:
        self.count()
        self.atoms.append((path, value))

    def count(self) -> None:
        self.fields += 1
        if self.fields > MAX_FIELDS:
            raise _Whole

    def string(self, value: str, path: str) -> None:
        take = min(len(value), MAX_TEXT_CHARS, self.chars)
        rest = value[take:]
        value = value[:take]
        self.chars -= take
        folded = " ".join(value.casefold().split())
        if not rest:
            if _DATETIME.match(folded):
                return  # a point in time: volatile-looking
            if _URL.match(folded) and " " not in folded:
                self.atom(path, _url(folded))
                return
        tokens = [t for t in (raw.strip(_QUOTES).rstrip(_TRAILING) for raw in folded.split(" ")) if t]
        if len(tokens) <= 1 and not rest:
            self.atom(path, _token(tokens[0]) if tokens else "")
            return
        self.count()
        self.word_bytes -= _TEXT_SLOT
        hard: list[str] = []
        words: list[str] = []
        spilled: list[str] = []
        for token in tokens:
            if not _WORD.match(token):
                hard.append(_token(token))
            elif token in STOP_WORDS:
                continue
            elif spilled or len(words) >= MAX_WORDS:
                spilled.append(token)
            else:
                word = _fold_word(token)
                cost = sys.getsizeof(word) + _WORD_SLOT + (0 if words else _TUPLE_HEADER)
                if cost > self.word_bytes:
                    spilled.append(token)
                    self.word_bytes = 0
                else:
                    self.word_bytes -= cost
                    words.append(word)
        if spilled or rest:
            hard.append("#" + _digest(" ".join(spilled) + "\0" + rest))
        self.texts.append(Text(path, tuple(sorted(hard)), tuple(sorted(words)), " ".join(tokens)))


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
    return hashlib.blake2b(text.encode(errors="surrogatepass"), digest_size=12).hexdigest()
