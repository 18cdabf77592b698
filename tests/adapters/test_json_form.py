"""The C writer of plain arguments gives exactly the text of the careful
Python writer, and steps aside for everything that is not plain data."""

from __future__ import annotations

import collections
import enum
import json
import math
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarnwick_adapters._json_form import json_text, result_text, safe_text, written
from tarnwick_adapters._native import plain_json

# Texts with what JSON escapes (quotes, backslashes, control characters),
# what it does not (DEL, non-ASCII, astral), and lone surrogates.
texts = st.text(
    alphabet=st.one_of(
        st.sampled_from('"\\/\b\f\n\r\t\x00\x1f\x7f é☃\U0001f600\ud800\udfff'),
        st.characters(),
    ),
    max_size=12,
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**64), max_value=2**64),
    st.sampled_from([2**63 - 1, -(2**63), 2**63, 10**19, 10**20]),
    st.floats(allow_nan=True, allow_infinity=True),
    texts,
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=4).map(tuple),
        st.dictionaries(texts, inner, max_size=4),
        st.dictionaries(st.integers(-3, 3), inner, max_size=2),
    ),
    max_leaves=20,
)


@settings(max_examples=600, deadline=None)
@given(values)
def test_the_c_writer_never_changes_the_text(value: Any) -> None:
    fast = plain_json(value)
    if fast is not None:
        assert fast == json.dumps(value, ensure_ascii=False)
    if not isinstance(value, str):  # a text is taken to be JSON already
        assert json_text(value) == written(value)


@settings(max_examples=300, deadline=None)
@given(texts)
def test_a_text_result_is_a_json_string_as_before(text: str) -> None:
    if not text.lstrip().startswith(("{", "[")):
        assert result_text(text) == json.dumps(safe_text(text), ensure_ascii=False)


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


def nested(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value


def cycle() -> list[Any]:
    value: list[Any] = []
    value.append(value)
    return value


# Values the C writer leaves to the careful writer, and why.
NOT_PLAIN = [
    ("an integer beyond 64 bits", {"id": 2**64}, '{"id": "<int:0x10000000000000000>"}'),
    ("an integer beyond 63 bits", {"id": 2**63}, '{"id": 9223372036854775808}'),
    ("NaN", [math.nan], '["<float:nan>"]'),
    ("a key that is not a text", {1: "a"}, '{"1": "a"}'),
    ("a lone surrogate", {"t": "a\ud800"}, '{"t": "a\\ud800"}'),
    ("a set", {"s": {2}}, '{"s": {"<set>": [2]}}'),
    ("a dict subclass", collections.OrderedDict(a=1), '{"a": 1}'),
    ("an int subclass", {"c": Color.RED}, '{"c": 1}'),
    ("a str subclass", [Text("x")], '["x"]'),
    ("a cycle", cycle(), '["<cycle>"]'),
]


@pytest.mark.parametrize(
    ("value", "expected"), [case[1:] for case in NOT_PLAIN], ids=[case[0] for case in NOT_PLAIN]
)
def test_values_that_are_not_plain_take_the_careful_writer(value: Any, expected: str) -> None:
    assert plain_json(value) is None
    assert json_text(value) == expected


@pytest.mark.parametrize("depth", [99, 100, 101, 150])
def test_deep_nesting_is_written_whole_either_way(depth: int) -> None:
    value = nested(depth)
    assert json_text(value) == json.dumps(value)
    assert (plain_json(value) is None) == (depth > 100)
