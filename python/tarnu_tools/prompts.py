"""What ChatProvider asks a language model, and the JSON shape of each answer.

Every question is a system message (the task) and a user message (the
material, as JSON lines, so a turn's text can hold anything without blurring
where it ends). Each answer is requested as JSON with a schema: a service that
constrains its output by the schema answers in that shape, and every answer
is checked against the same shape all the same (answers.py).

The schemas keep to what OpenAI's strict structured outputs accept (every
property required, no other properties, enum, maxItems, number bounds), which
the local servers accept as well.
"""

from __future__ import annotations

import json
from datetime import datetime, timezone
from typing import Any, Iterable, Sequence

# The kinds of knowledge the memory keeps.
NODE_TYPES = ("fact", "relationship", "event", "concept")
# The most items one answer may hold: a batch is ten turns or so, and a
# model that runs on past this is repeating itself.
MAX_KNOWLEDGE = 40
MAX_IMPRESSIONS = 5

KNOWLEDGE = """\
You keep the long-term memory of a conversational assistant. You are given a \
stretch of conversation, one turn per line as JSON: its id, when it was said \
(UTC), who said it, the conversation it belongs to, and its text.

Write down what is worth remembering about the people in it, as items of four \
kinds:
- "fact": something true about a person: who they are, what they do, own, \
like, believe, plan, where they live or work.
- "relationship": how two people are related or connected ("Anna's sister is \
Maria", "the user works with Tom").
- "event": something that happened or will happen, with its time made \
absolute from the turn's date ("on 2026-03-14 the user ran a half marathon").
- "concept": a subject, idea or interest the people keep coming back to.

Each item:
- "content": one self-contained sentence in the third person that names whom \
it is about (by name when the conversation gives one, "the user" for the \
speaker whose role is user) and makes sense without the conversation.
- "node_type": one of the four kinds.
- "confidence": from 0 to 1, how sure the conversation makes it (1 stated \
plainly, 0.5 implied, lower for a guess).
- "source_episodes": the ids of the turns it comes from, only ids given \
below, at least one.

Leave out small talk, greetings, and what the assistant says of itself. Do not \
invent anything the turns do not support. Nothing worth remembering gives an \
empty list. Answer with JSON only: {"items": [...]}."""

IMPRESSIONS = """\
You keep the long-term memory of a conversational assistant. You are given \
one message as JSON. Note what it shows of its speaker's tastes and \
feelings: what they like, dislike, enjoy, avoid, prefer.

Each impression:
- "domain": what it is about, one or two lower-case words ("food", "music", \
"travel", "work").
- "observation": one sentence saying what the message shows.
- "valence": from -1 (strong dislike) to 1 (strong liking), 0 for neutral.

A message that shows no taste or feeling gives an empty list. Answer with \
JSON only: {"impressions": [...]}."""

CONTRADICTIONS = """\
You keep the long-term memory of a conversational assistant. You are given \
numbered pairs of statements, one pair per line as JSON: "new" was just \
learned, "old" is already remembered.

For each pair, answer true when both cannot be true now: they say different \
things of the same attribute of the same person or thing, one at a time \
("the user lives in Lisbon" and "the user lives in Porto"; "Anna's favourite \
colour is blue" and "Anna's favourite colour is green"). Answer false when \
both can hold at once, when they are about different people or things, when \
one only adds detail to the other, or when you cannot tell.

Answer with JSON only: {"answers": [...]}, one boolean per pair, in the order \
of the pairs, exactly as many as there are pairs."""


def when(timestamp: int) -> str:
    """Unix seconds as a UTC date and time a model reads easily."""
    try:
        return datetime.fromtimestamp(timestamp, timezone.utc).strftime("%Y-%m-%d %H:%M")
    except (OverflowError, OSError, ValueError):
        return str(timestamp)


def lines(records: Iterable[dict[str, Any]]) -> str:
    return "\n".join(json.dumps(record, ensure_ascii=False) for record in records)


def knowledge_messages(turns: Iterable[Any]) -> list[dict[str, str]]:
    """The question for `turns` (PyEpisode: id, content, role, session_id,
    timestamp)."""
    material = lines({"id": turn.id, "time": when(turn.timestamp), "speaker": turn.role,
                      "conversation": turn.session_id, "text": turn.content} for turn in turns)
    return [{"role": "system", "content": KNOWLEDGE}, {"role": "user", "content": material}]


def impressions_messages(interaction: Any) -> list[dict[str, str]]:
    """The question for a PyInteraction (text, role, session_id, timestamp)."""
    material = lines([{"time": when(interaction.timestamp), "speaker": interaction.role,
                       "conversation": interaction.session_id, "text": interaction.text}])
    return [{"role": "system", "content": IMPRESSIONS}, {"role": "user", "content": material}]


def contradictions_messages(pairs: Sequence[tuple[Any, Any]]) -> list[dict[str, str]]:
    """The question for (new, old) pairs of PySemanticNode."""
    material = lines({"pair": number, "new": new.content, "old": old.content}
                     for number, (new, old) in enumerate(pairs, 1))
    return [{"role": "system", "content": CONTRADICTIONS}, {"role": "user", "content": material}]


def _object(properties: dict[str, Any]) -> dict[str, Any]:
    return {"type": "object", "properties": properties, "required": list(properties),
            "additionalProperties": False}


def knowledge_schema(turn_ids: Sequence[int]) -> dict[str, Any]:
    """Items citing only `turn_ids`: a service that follows the schema cannot
    cite another turn (and answers.py drops any that one cites anyway)."""
    item = _object({
        "content": {"type": "string"},
        "node_type": {"type": "string", "enum": list(NODE_TYPES)},
        "confidence": {"type": "number", "minimum": 0, "maximum": 1},
        "source_episodes": {"type": "array", "items": {"type": "integer", "enum": list(turn_ids)},
                            "minItems": 1, "maxItems": len(turn_ids)},
    })
    return _object({"items": {"type": "array", "items": item, "maxItems": MAX_KNOWLEDGE}})


def impressions_schema() -> dict[str, Any]:
    item = _object({
        "domain": {"type": "string"},
        "observation": {"type": "string"},
        "valence": {"type": "number", "minimum": -1, "maximum": 1},
    })
    return _object({"impressions": {"type": "array", "items": item, "maxItems": MAX_IMPRESSIONS}})


def contradictions_schema(count: int) -> dict[str, Any]:
    return _object({"answers": {"type": "array", "items": {"type": "boolean"},
                                "minItems": count, "maxItems": count}})
