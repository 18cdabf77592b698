"""The embedding scorer, loaded from a tiny model2vec model this test builds (nothing is downloaded)."""

from __future__ import annotations

import json
import warnings
from collections.abc import Callable
from pathlib import Path

import pytest
from sidecar_process import Sidecar

np = pytest.importorskip("numpy")
model2vec = pytest.importorskip("model2vec")
tokenizers = pytest.importorskip("tokenizers")

# Synonyms get nearly the same vector; every other word a random one.
WORDS = ["[PAD]", "[UNK]", "cheap", "inexpensive", "flights", "tokyo", "paris", "hotels", "undo", "revert", "commit"]
SYNONYMS = {"inexpensive": "cheap", "revert": "undo"}


@pytest.fixture(scope="module")
def tiny_model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    vocab = {w: i for i, w in enumerate(WORDS)}
    tokenizer = tokenizers.Tokenizer(tokenizers.models.WordLevel(vocab, unk_token="[UNK]"))
    tokenizer.pre_tokenizer = tokenizers.pre_tokenizers.Whitespace()
    tokenizer.normalizer = tokenizers.normalizers.Lowercase()
    vectors = np.random.default_rng(7).normal(size=(len(WORDS), 16)).astype(np.float32)
    for word, same in SYNONYMS.items():
        vectors[vocab[word]] = vectors[vocab[same]] * 1.01
    path = tmp_path_factory.mktemp("model")
    with warnings.catch_warnings():
        # model2vec before 0.10 leaves its JSON files for the collector to close.
        warnings.simplefilter("ignore", ResourceWarning)
        model2vec.StaticModel(vectors, tokenizer).save_pretrained(str(path))
    return path


CASES = [
    ("cheap flights to tokyo", "inexpensive flights to tokyo", True),
    ("undo commit", "revert commit", True),
    ("cheap flights to tokyo", "cheap hotels in paris", False),
    # Hard tokens still have to match, whatever the embeddings say.
    ("cheap flights 2025", "inexpensive flights 2026", False),
]


def test_synonyms_are_close_by_embeddings(start_sidecar: Callable[..., Sidecar], tiny_model: Path) -> None:
    sidecar = start_sidecar("--model", str(tiny_model), "--similarity", "0.9")
    assert sidecar.wait_for_log("listening")["scorer"] == "embedding"
    for n, (earlier, later, loop) in enumerate(CASES):
        session = f"case-{n}"
        assert sidecar.analyze(session, "web_search", json.dumps({"query": earlier}))["loop_detected"] is False
        answer = sidecar.analyze(session, "web_search", json.dumps({"query": later}))
        assert answer["loop_detected"] is loop, (earlier, later, answer)
