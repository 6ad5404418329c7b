"""A consolidation provider over any OpenAI-compatible chat endpoint: OpenAI's
own, or a local server such as llama.cpp's, vLLM or Ollama's."""

from __future__ import annotations

import functools
from typing import Any, Callable, Optional, Sequence, TypeVar

from tarnu_tools.errors import ProviderError
from tarnu_tools.providers import answers, prompts
from tarnu_tools.providers.service import Service

T = TypeVar("T")

# Pairs per question about contradictions: a long list of pairs is where a
# model loses count, so a batch's pairs go out in slices of this many.
PAIRS_PER_REQUEST = 20


class ChatProvider:
    """tarnu's consolidation provider protocol over the chat model `model` at
    `base_url` (OpenAI when None). The key is `api_key`, else OPENAI_API_KEY;
    a local server needs none. Requests are retried and timed out by the SDK
    (`timeout` seconds, `max_retries` retries).

    Each question asks for JSON of a schema (prompts.py). An answer that does
    not have the shape asked for is asked again once; a second one is a
    ProviderError, which makes the memory write nothing of the batch."""

    def __init__(self, model: str, base_url: Optional[str] = None, api_key: Optional[str] = None, *,
                 timeout: float = 120.0, max_retries: int = 2) -> None:
        self._service = Service(base_url, api_key, timeout=timeout, max_retries=max_retries)
        self.model = model
        # How this service takes a schema, once one was accepted: OpenAI's
        # "json_schema", or "json_object" with the schema beside it, the form
        # llama-cpp-python's server reads (it refuses the other, with a 500).
        self._format: Optional[str] = None

    def extract_knowledge(self, episodes: Sequence[Any]) -> list[answers.KnowledgeItem]:
        turns = list(episodes)
        if not turns:
            return []
        ids = [turn.id for turn in turns]
        allowed = set(ids)
        return self._ask("extracting knowledge", prompts.knowledge_messages(turns), "knowledge",
                         prompts.knowledge_schema(ids), lambda answer: answers.knowledge(answer, allowed))

    def extract_impressions(self, interaction: Any) -> list[answers.ImpressionItem]:
        return self._ask("extracting impressions", prompts.impressions_messages(interaction), "impressions",
                         prompts.impressions_schema(), answers.impressions)

    def detect_contradiction(self, new: Any, old: Any) -> bool:
        return self.detect_contradictions([(new, old)])[0]

    def detect_contradictions(self, pairs: Sequence[tuple[Any, Any]]) -> list[bool]:
        pairs = list(pairs)
        found: list[bool] = []
        for start in range(0, len(pairs), PAIRS_PER_REQUEST):
            part = pairs[start:start + PAIRS_PER_REQUEST]
            found.extend(self._ask("detecting contradictions", prompts.contradictions_messages(part),
                                   "contradictions", prompts.contradictions_schema(len(part)),
                                   functools.partial(answers.contradictions, count=len(part))))
        return found

    def _ask(self, what: str, messages: list[dict[str, str]], name: str, schema: dict[str, Any],
             read: Callable[[Any], T]) -> T:
        """The answer to `messages`, read by `read`; asked once more when the
        first answer is unusable."""
        problem = ""
        for _ in range(2):
            text = self._complete(what, messages, name, schema)
            try:
                return read(answers.parse(text))
            except answers.BadAnswer as error:
                problem = str(error)
        raise ProviderError(f"{what} at {self._service.where} failed: the model's answer was unusable twice "
                            f"(last: {problem})")

    def _complete(self, what: str, messages: list[dict[str, str]], name: str,
                  schema: dict[str, Any]) -> Optional[str]:
        """The text of the model's answer; None when it gave none, was cut
        off (an answer cut off is no whole JSON value) or the body is no chat
        completion."""
        formats = {
            "json_schema": {"type": "json_schema", "json_schema": {"name": name, "schema": schema, "strict": True}},
            "json_object": {"type": "json_object", "schema": schema},
        }
        client = self._service.client

        def send(kind: str) -> Any:
            return self._service.call(what, lambda: client.chat.completions.create(
                model=self.model, messages=messages, response_format=formats[kind]))

        if self._format is not None:
            completion = send(self._format)
        else:
            try:
                completion = send("json_schema")
                self._format = "json_schema"
            except ProviderError as refused:
                # A service that refuses the response_format itself is asked
                # in the other form, and in that form from then on if it
                # takes it. Otherwise the first refusal is the one that
                # explains.
                if refused.status not in (400, 422, 500) or "response_format" not in str(refused):
                    raise
                try:
                    completion = send("json_object")
                except ProviderError:
                    raise refused from None
                self._format = "json_object"
        try:
            choice = completion.choices[0]
            content = choice.message.content
        except (AttributeError, IndexError, KeyError, TypeError):
            return None  # a body that is no chat completion
        if choice.finish_reason == "length" or not isinstance(content, str):
            return None
        return content

    def __repr__(self) -> str:
        return f"ChatProvider(model={self.model!r}, base_url={self._service.where!r})"
