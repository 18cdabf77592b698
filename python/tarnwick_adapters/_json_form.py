"""Arguments and results as JSON text the engine can read, whatever they hold.

Plain JSON data is written as it is. Anything else is written in a stable
text form with its type marked, so that different values stay different
and two calls are never merged because their values could not be written:

- ``datetime``/``date``/``time``: ``"<datetime:2026-12-13T10:00:00>"``;
- ``bytes``: ``"<bytes:base64>"``; ``Decimal``, ``UUID``, paths and enums:
  ``"<Decimal:1.10>"``;
- sets: ``{"<set>": [items, sorted by their text]}``;
- NaN and infinities: ``"<float:nan>"``; integers beyond 64 bits:
  ``"<int:0x...>"`` (hexadecimal, which has no length limit);
- pydantic models and dataclasses: their fields, with ``"<type>"`` marked;
- texts with lone surrogates: the surrogates escaped (``\\ud800``);
- deeper than 100 levels: ``"<too deep>"``; a container inside itself:
  ``"<cycle>"``; any other object: ``"<module.Type:repr>"`` (``"<module.Type>"``
  when its repr fails, and its attributes when it has only the default repr,
  whose address is not stable).

Nothing here raises for data.

>>> json_text({"when": __import__("datetime").date(2026, 12, 13)})
'{"when": "<date:2026-12-13>"}'
"""

from __future__ import annotations

import base64
import dataclasses
import datetime
import decimal
import enum
import json
import math
import os
import re
import uuid
from typing import Any

from tarnwick_adapters._native import plain_json

__all__ = ["json_text", "marked", "plain", "result_text", "safe_text", "written"]

_MAX_DEPTH = 100
_LONG_DIGITS = re.compile(r"\d{20}")
_INT64 = 2**63


def plain(value: object) -> object:
    """A pydantic model as its plain data; anything else as it is."""
    dump = getattr(value, "model_dump", None)
    if callable(dump) and not isinstance(value, type):
        try:
            return dump()
        except Exception:  # a broken model is written as an object
            return value
    return value


def json_text(value: object) -> str:
    """``value`` as JSON text; a text is taken to be JSON already."""
    if isinstance(value, str):
        return safe_text(value)
    # Plain data (the common case) is written in C, as json.dumps writes it.
    return plain_json(value) or written(value)


def written(value: object) -> str:
    """``value`` (not a text) as JSON text, the careful way: what
    :func:`json_text` gives for values that are not plain data."""
    try:
        text = json.dumps(plain(value), ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError, RecursionError):
        return json.dumps(marked(value), ensure_ascii=False)
    if _LONG_DIGITS.search(text):  # perhaps an integer beyond 64 bits
        return json.dumps(marked(value), ensure_ascii=False)
    return safe_text(text)


def result_text(value: object) -> str:
    """A tool result as JSON text: a text that holds a JSON object or array is
    read as one, other texts are kept as strings."""
    if isinstance(value, str):
        stripped = value.lstrip()
        if stripped.startswith(("{", "[")):
            try:
                json.loads(value)
                return safe_text(value)
            except (ValueError, RecursionError):
                pass
        return plain_json(value) or json.dumps(safe_text(value), ensure_ascii=False)
    return json_text(value)


def marked(value: object) -> Any:
    """``value`` as plain JSON data, with every value that JSON cannot hold
    written as a marked text."""
    return _convert(value, 0, set())


def escape_surrogates(text: str) -> str:
    """``text`` with lone surrogates escaped, so that it encodes as UTF-8."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _name(value: object) -> str:
    t = type(value)
    return t.__qualname__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"


def safe_text(value: str) -> str:
    """``value``, with lone surrogates escaped when it has any."""
    if value.isascii():
        return value
    try:
        value.encode("utf-8")
        return value
    except UnicodeEncodeError:
        return escape_surrogates(value)


def _key(key: object, depth: int, seen: set[int]) -> str:
    if isinstance(key, str):
        return safe_text(key)
    converted = _convert(key, depth, seen)
    return converted if isinstance(converted, str) else json.dumps(converted, sort_keys=True)


def _convert(value: object, depth: int, seen: set[int]) -> Any:
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return safe_text(value)
    if isinstance(value, int):
        return value if -_INT64 <= value < _INT64 else f"<int:{value:#x}>"
    if isinstance(value, float):
        return value if math.isfinite(value) else f"<float:{value!r}>"
    if depth >= _MAX_DEPTH:
        return "<too deep>"
    if isinstance(value, (dict, list, tuple, set, frozenset)) or dataclasses.is_dataclass(value):
        if id(value) in seen:
            return "<cycle>"
        seen = seen | {id(value)}
    if isinstance(value, dict):
        return {_key(k, depth + 1, seen): _convert(v, depth + 1, seen) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_convert(v, depth + 1, seen) for v in value]
    if isinstance(value, (set, frozenset)):
        items = [_convert(v, depth + 1, seen) for v in value]
        return {"<set>": sorted(items, key=lambda i: json.dumps(i, sort_keys=True))}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "<bytes:" + base64.b64encode(bytes(value)).decode("ascii") + ">"
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return f"<{type(value).__name__}:{value.isoformat()}>"
    if isinstance(value, enum.Enum):
        return f"<{_name(value)}:{_convert(value.value, depth + 1, seen)}>"
    if isinstance(value, (decimal.Decimal, uuid.UUID, os.PathLike)):
        return f"<{type(value).__name__}:{safe_text(str(value))}>"
    model = plain(value)
    if model is not value:
        return {"<type>": _name(value), **_object(model, depth, seen)}
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: getattr(value, f.name, None) for f in dataclasses.fields(value)}
        return {"<type>": _name(value), **_object(fields, depth, seen)}
    if type(value).__repr__ is object.__repr__:
        # The default repr holds an address, which is not stable: an object
        # is written by its attributes, or by its type alone.
        attributes = getattr(value, "__dict__", None)
        if isinstance(attributes, dict) and attributes:
            return {"<type>": _name(value), **_object(dict(attributes), depth, seen)}
        return f"<{_name(value)}>"
    try:
        return f"<{_name(value)}:{safe_text(repr(value))}>"
    except Exception:
        return f"<{_name(value)}>"


def _object(fields: object, depth: int, seen: set[int]) -> dict[str, Any]:
    converted = _convert(fields, depth + 1, seen)
    return converted if isinstance(converted, dict) else {"<value>": converted}
