"""Embedding vectors kept on disk, so that a benchmark rerun embeds nothing.

A vector is found by the SHA-256 of the model's name, the kind of text
("passage" for what is stored, "query" for questions: models such as e5 embed
them differently) and the text itself. The file is a NumPy .npz with two
arrays, `keys` (hex digests) and `vectors` (one float32 row per key), written
whole to a temporary file and renamed over the old one, so an interrupted
write leaves the previous cache intact.
"""

import hashlib
import os

import numpy as np


def default_path(model):
    """${XDG_CACHE_HOME:-~/.cache}/tarnu/vectors-<model>.npz, the model's name
    made safe for a file name."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in model)
    return os.path.join(base, "tarnu", f"vectors-{safe}.npz")


class VectorCache:
    def __init__(self, path, model):
        self.path = path
        self.model = model
        self._vectors = {}
        self._unsaved = 0
        if os.path.exists(path):
            with np.load(path) as stored:
                for key, vector in zip(stored["keys"], stored["vectors"]):
                    self._vectors[str(key)] = vector

    def __len__(self):
        return len(self._vectors)

    def _key(self, kind, text):
        return hashlib.sha256("\0".join((self.model, kind, text)).encode()).hexdigest()

    def get(self, kind, text):
        """The cached float32 vector, or None."""
        return self._vectors.get(self._key(kind, text))

    def missing(self, kind, texts):
        """The texts without a cached vector, each once, in first-seen order."""
        return [t for t in dict.fromkeys(texts) if self._key(kind, t) not in self._vectors]

    def put(self, kind, texts, vectors):
        vectors = np.asarray(vectors, dtype=np.float32)
        if vectors.shape[0] != len(texts):
            raise ValueError(f"{len(texts)} texts but {vectors.shape[0]} vectors")
        for text, vector in zip(texts, vectors):
            self._vectors[self._key(kind, text)] = vector
        self._unsaved += len(texts)

    def save(self):
        """Writes the file if anything was added since the last save."""
        if not self._unsaved:
            return
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
        keys = np.array(list(self._vectors), dtype="U64")
        vectors = np.stack(list(self._vectors.values()))
        temporary = f"{self.path}.{os.getpid()}.tmp"
        with open(temporary, "wb") as f:
            np.savez(f, keys=keys, vectors=vectors)
        os.replace(temporary, self.path)
        self._unsaved = 0


class CachedProvider:
    """An embedding provider that answers from a VectorCache and asks a real
    provider only for texts the cache lacks (remembering them). The real one
    is made by `make_provider()` on the first miss, so a warm cache never
    loads the model. `embedded` counts the texts that had to be embedded."""

    def __init__(self, make_provider, cache):
        self._make_provider = make_provider
        self._provider = None
        self.cache = cache
        self.embedded = 0

    @property
    def provider(self):
        if self._provider is None:
            self._provider = self._make_provider()
        return self._provider

    def embed_batch(self, texts):
        return self._vectors("passage", list(texts), lambda missing: self.provider.embed_batch(missing))

    def embed(self, text):
        return self._vectors("passage", [text], lambda missing: [self.provider.embed(missing[0])])[0]

    def embed_query(self, text):
        return self._vectors("query", [text], lambda missing: [self.provider.embed_query(missing[0])])[0]

    def _vectors(self, kind, texts, compute):
        missing = self.cache.missing(kind, texts)
        if missing:
            self.cache.put(kind, missing, compute(missing))
            self.embedded += len(missing)
        return np.stack([self.cache.get(kind, t) for t in texts])
