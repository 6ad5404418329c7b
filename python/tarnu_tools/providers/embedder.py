"""An embedding model behind any OpenAI-compatible `/v1/embeddings` endpoint:
OpenAI's own, or a local server such as llama.cpp's, vLLM or Ollama's."""

from __future__ import annotations

import math
from typing import Any, Optional, Sequence

from tarnu_tools.errors import ProviderError
from tarnu_tools.providers.service import Service

# Texts per request: well under what services accept in one call (OpenAI
# takes 2048 inputs), so that one request stays small.
BATCH = 128


class OpenAIEmbedder:
    """tarnu's embedding provider protocol over `model` at `base_url` (OpenAI
    when None). The key is `api_key`, else OPENAI_API_KEY; a local server
    needs none. Requests are retried and timed out by the SDK (`timeout`
    seconds, `max_retries` retries)."""

    def __init__(self, model: str, base_url: Optional[str] = None, api_key: Optional[str] = None, *,
                 timeout: float = 60.0, max_retries: int = 2) -> None:
        self._service = Service(base_url, api_key, timeout=timeout, max_retries=max_retries)
        self.model = model
        # Recorded beside every vector, so a memory shows which model made it.
        self.name = model

    def embed(self, text: str) -> list[float]:
        return self.embed_batch([text])[0]

    # The models such services serve embed a question and its answer alike.
    embed_query = embed

    def embed_batch(self, texts: Sequence[str]) -> list[list[float]]:
        texts = list(texts)
        vectors: list[list[float]] = []
        for start in range(0, len(texts), BATCH):
            vectors.extend(self._request(texts[start:start + BATCH]))
        return vectors

    def _request(self, texts: list[str]) -> list[list[float]]:
        answer: Any = self._service.call(
            "embedding", lambda: self._service.client.embeddings.create(model=self.model, input=texts,
                                                                        encoding_format="float"))
        failed = f"embedding at {self._service.where} failed"
        try:
            rows = sorted(answer.data, key=lambda row: row.index)
            indexes = [row.index for row in rows]
            vectors = [list(row.embedding) for row in rows]
        except (AttributeError, TypeError):
            raise ProviderError(f"{failed}: the answer is no list of embeddings") from None
        if indexes != list(range(len(texts))):
            raise ProviderError(f"{failed}: {len(texts)} texts sent, {len(rows)} vectors returned")
        for vector in vectors:
            if not vector or not all(isinstance(x, (int, float)) and math.isfinite(x) for x in vector):
                raise ProviderError(f"{failed}: a vector that is empty or not all finite numbers")
        return vectors

    def __repr__(self) -> str:
        return f"OpenAIEmbedder(model={self.model!r}, base_url={self._service.where!r})"
