"""Scorers: how close the words of two texts are, from 0.0 to 1.0.

The detector only asks a scorer about texts whose hard tokens already match
(see `normalize`); the scorer judges the plain words. `LexicalScorer`, the
default, measures the share of words the two texts have in common, word
order ignored. `EmbeddingScorer` compares static embeddings from a local
model2vec model.

>>> from tarnwick_sidecar.normalize import normalise, DEFAULT_VOLATILE_KEYS
>>> a = normalise('"python tutorial for beginners"', DEFAULT_VOLATILE_KEYS).texts[0]
>>> b = normalise('"Beginners Python tutorials"', DEFAULT_VOLATILE_KEYS).texts[0]
>>> s = LexicalScorer()
>>> s.similarity(s.features(a), s.features(b))
1.0
"""

from __future__ import annotations

import os
from typing import Any, Protocol

from rapidfuzz.distance import Indel

from tarnwick_sidecar.normalize import Text


class Scorer(Protocol):
    """Judges texts; `features` is computed once per call and kept in the window."""

    name: str

    def features(self, text: Text) -> Any:
        """What `similarity` needs of a text, computed when the call arrives."""
        ...

    def similarity(self, a: Any, b: Any) -> float:
        """1.0 for texts that mean the same, down to 0.0 for unrelated ones."""
        ...


class LexicalScorer:
    """Shared words over all words (Dice over the sorted word lists), order ignored."""

    name = "lexical"

    def features(self, text: Text) -> tuple[str, ...]:
        return text.words

    def similarity(self, a: tuple[str, ...], b: tuple[str, ...]) -> float:
        if not a and not b:
            return 1.0
        # On two sorted sequences the longest common subsequence is the
        # shared multiset, so the Indel similarity is 2 * shared / total.
        return float(Indel.normalized_similarity(a, b))


class EmbeddingScorer:
    """Cosine similarity of model2vec embeddings of the folded phrases.

    `model_path` must be a local model directory (as written by
    `StaticModel.save_pretrained`); nothing is downloaded. Texts whose words
    are equal after folding score 1.0 whatever the model says.

    >>> scorer = EmbeddingScorer("/srv/models/potion-base-8M")  # doctest: +SKIP
    """

    name = "embedding"

    def __init__(self, model_path: str) -> None:
        if not os.path.isdir(model_path):
            raise ValueError(f"embedding model directory not found: {model_path}")
        try:
            from model2vec import StaticModel
        except ImportError as e:
            raise ValueError("the embedding scorer needs model2vec: pip install 'tarnwick[sidecar-embeddings]'") from e
        self._model = StaticModel.from_pretrained(model_path)

    def features(self, text: Text) -> tuple[tuple[str, ...], Any]:
        vector = self._model.encode([text.phrase])[0]
        norm = float((vector * vector).sum()) ** 0.5
        return text.words, (vector / norm if norm > 0 else vector)

    def similarity(self, a: tuple[tuple[str, ...], Any], b: tuple[tuple[str, ...], Any]) -> float:
        if a[0] == b[0]:
            return 1.0
        return max(0.0, min(1.0, float(a[1] @ b[1])))
