"""A language model's answers, checked against the shapes prompts.py asks for
and turned into what the memory reads.

An answer of the wrong shape (not JSON, a missing field, a value of the wrong
type or kind) is a BadAnswer, and ChatProvider asks once more. Within the
shape, what a model gets slightly wrong is mended rather than refused: a
number outside its range is brought to the nearest bound, control characters
and runs of white space in a text become one space, a lone surrogate (which
no UTF-8 text holds, so the memory would refuse it) becomes "?", an item
with blank text is left out, and a citation of a turn outside the batch is
dropped, never trusted (an item left citing nothing is left out with it).
"""

from __future__ import annotations

import json
import math
import re
from dataclasses import dataclass
from typing import Any, Collection, NoReturn, Sequence

from tarnu_tools.prompts import NODE_TYPES


# C0 and C1 control characters and DEL.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


class BadAnswer(ValueError):
    """An answer that does not have the shape asked for. Its text says where
    and what, never quoting the answer."""


@dataclass(frozen=True)
class KnowledgeItem:
    """A piece of knowledge as the memory reads it."""

    content: str
    node_type: str
    confidence: float
    source_episodes: list[int]


@dataclass(frozen=True)
class ImpressionItem:
    """An impression as the memory reads it."""

    domain: str
    observation: str
    valence: float


def _refuse(constant: str) -> NoReturn:
    raise BadAnswer(f"{constant} is not a JSON number")


def parse(text: str | None) -> Any:
    """The JSON value in `text`. A model that fences its JSON as Markdown
    (```json ... ```) or leaves a line break unescaped in a string is read
    all the same."""
    if text is None:
        raise BadAnswer("no text in the answer")
    text = text.strip()
    if text.startswith("```"):
        text = text.split("\n", 1)[1] if "\n" in text else ""
        text = text.rsplit("```", 1)[0]
    try:
        return json.loads(text, parse_constant=_refuse, strict=False)
    except RecursionError:
        raise BadAnswer("JSON nested too deeply") from None
    except json.JSONDecodeError as error:
        raise BadAnswer(f"not JSON ({error.msg} at character {error.pos})") from None


def _field(record: Any, key: str, where: str) -> Any:
    if not isinstance(record, dict):
        raise BadAnswer(f"{where} is not an object")
    if key not in record:
        raise BadAnswer(f"{where} has no {key!r}")
    return record[key]


def _list(record: Any, key: str, where: str) -> list[Any]:
    value = _field(record, key, where)
    if not isinstance(value, list):
        raise BadAnswer(f"{where}.{key} is not a list")
    return value


def _text(record: Any, key: str, where: str) -> str:
    value = _field(record, key, where)
    if not isinstance(value, str):
        raise BadAnswer(f"{where}.{key} is not a string")
    value = value.encode("utf-8", "replace").decode("utf-8")
    return " ".join(CONTROL.sub(" ", value).split())


def _number(record: Any, key: str, where: str, low: float, high: float) -> float:
    """A number, brought within [low, high]. JSON has numbers beyond what a
    float holds (10**400, 1e999): they are far out of range, not invalid."""
    value = _field(record, key, where)
    # bool is an int to Python, and no number to JSON.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BadAnswer(f"{where}.{key} is not a number")
    if isinstance(value, float) and math.isnan(value):
        raise BadAnswer(f"{where}.{key} is not a number")
    return low if value < low else high if value > high else float(value)


def _integers(record: Any, key: str, where: str) -> list[int]:
    values = _list(record, key, where)
    if not all(isinstance(v, int) and not isinstance(v, bool) for v in values):
        raise BadAnswer(f"{where}.{key} holds something that is not an integer")
    return values


def knowledge(answer: Any, turn_ids: Collection[int]) -> list[KnowledgeItem]:
    """The items of an answer to prompts.knowledge_messages, citing only
    turns in `turn_ids`."""
    items = []
    for number, record in enumerate(_list(answer, "items", "the answer")):
        where = f"items[{number}]"
        content = _text(record, "content", where)
        node_type = _text(record, "node_type", where)
        if node_type not in NODE_TYPES:
            raise BadAnswer(f"{where}.node_type is none of {', '.join(NODE_TYPES)}")
        confidence = _number(record, "confidence", where, 0.0, 1.0)
        cited = list(dict.fromkeys(i for i in _integers(record, "source_episodes", where) if i in turn_ids))
        if content and cited:
            items.append(KnowledgeItem(content, node_type, confidence, cited))
    return items


def impressions(answer: Any) -> list[ImpressionItem]:
    """The impressions of an answer to prompts.impressions_messages."""
    items = []
    for number, record in enumerate(_list(answer, "impressions", "the answer")):
        where = f"impressions[{number}]"
        domain = _text(record, "domain", where).lower() or "general"
        observation = _text(record, "observation", where)
        valence = _number(record, "valence", where, -1.0, 1.0)
        if observation:
            items.append(ImpressionItem(domain, observation, valence))
    return items


def contradictions(answer: Any, count: int) -> list[bool]:
    """The answers to prompts.contradictions_messages of `count` pairs: one
    boolean per pair, in order."""
    values: Sequence[Any] = _list(answer, "answers", "the answer")
    if len(values) != count:
        raise BadAnswer(f"{len(values)} answers for {count} pairs")
    if not all(isinstance(v, bool) for v in values):
        raise BadAnswer("an answer that is not a boolean")
    return list(values)
