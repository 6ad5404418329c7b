"""The benchmarks' on-disk vector cache: a rerun must find every vector it
stored, and must never ask the model again for one."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

from vector_cache import CachedProvider, VectorCache  # noqa: E402


class CountingModel:
    """Vectors derived from the text's length; records every text it embeds."""

    def __init__(self):
        self.seen = []

    def _vector(self, text, sign):
        self.seen.append(text)
        return np.full(3, sign * len(text), dtype=np.float32)

    def embed(self, text):
        return self._vector(text, 1.0)

    def embed_query(self, text):
        return self._vector(text, -1.0)

    def embed_batch(self, texts):
        return [self._vector(t, 1.0) for t in texts]


def test_vectors_survive_a_reopen_and_are_keyed_by_model_kind_and_text(tmp_path):
    path = str(tmp_path / "cache" / "vectors.npz")
    cache = VectorCache(path, "model-a")
    cache.put("passage", ["one", "three"], np.array([[1, 2, 3], [4, 5, 6]]))
    cache.save()

    reopened = VectorCache(path, "model-a")
    assert len(reopened) == 2
    np.testing.assert_array_equal(reopened.get("passage", "three"), [4, 5, 6])
    assert reopened.get("passage", "three").dtype == np.float32
    assert reopened.get("query", "three") is None
    assert VectorCache(path, "model-b").get("passage", "three") is None
    assert reopened.missing("passage", ["two", "one", "two", "four"]) == ["two", "four"]


def test_put_refuses_a_count_mismatch(tmp_path):
    cache = VectorCache(str(tmp_path / "v.npz"), "m")
    with pytest.raises(ValueError, match="2 texts but 1 vectors"):
        cache.put("passage", ["a", "b"], [[1.0]])


def test_cached_provider_embeds_only_misses_and_a_warm_cache_never_loads_the_model(tmp_path):
    path = str(tmp_path / "v.npz")
    model = CountingModel()
    first = CachedProvider(lambda: model, VectorCache(path, "m"))
    batch = first.embed_batch(["ab", "abc", "ab"])
    assert model.seen == ["ab", "abc"]
    np.testing.assert_array_equal(batch[:, 0], [2, 3, 2])
    np.testing.assert_array_equal(first.embed_query("ab"), [-2, -2, -2])
    np.testing.assert_array_equal(first.embed("abc"), [3, 3, 3])
    assert first.embedded == 3
    first.cache.save()

    def no_model():
        raise AssertionError("the model was loaded for a cached text")

    second = CachedProvider(no_model, VectorCache(path, "m"))
    np.testing.assert_array_equal(second.embed_query("ab"), [-2, -2, -2])
    np.testing.assert_array_equal(second.embed_batch(["abc", "ab"])[:, 0], [3, 2])
    assert second.embedded == 0
