"""Reading the LoCoMo conversations that the benchmarks replay.

Each conversation file holds numbered sessions of turns, each session with
the date it took place, and questions whose evidence names the turns that
answer them. The files are read in place from the shared data folder.
"""

import json
import os
from collections import namedtuple
from datetime import datetime, timezone

LOCOMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data", "locomo")

# Questions of these categories have evidence to retrieve: multi-hop,
# temporal, open-domain and single-hop. Category 5 (adversarial) asks about
# things the conversation never says.
ANSWERABLE = (1, 2, 3, 4)

# Turns of a session are this many seconds apart, so that they keep their
# order in time.
TURN_SPACING = 30

Turn = namedtuple("Turn", "dia_id session timestamp text")
Question = namedtuple("Question", "text category evidence")


def conversations():
    """The names of the conversations present, sorted ("26", "30", ...)."""
    return sorted(name[:-5] for name in os.listdir(LOCOMO) if name.endswith(".json"))


def load(conversation):
    with open(os.path.join(LOCOMO, f"{conversation}.json")) as f:
        return json.load(f)


def session_time(text):
    """Unix seconds of a session date such as "1:56 pm on 8 May, 2023" (UTC)."""
    return int(datetime.strptime(text, "%I:%M %p on %d %B, %Y").replace(tzinfo=timezone.utc).timestamp())


def turns(conversation, data=None):
    """Every turn in order: its dia_id, the session "<conversation>-<n>", a
    timestamp (the session's date, one turn every TURN_SPACING seconds) and
    the text "Speaker: text"."""
    data = data if data is not None else load(conversation)
    number = 1
    while f"session_{number}" in data:
        start = session_time(data[f"session_{number}_date_time"])
        for offset, turn in enumerate(data[f"session_{number}"]):
            yield Turn(turn["dia_id"], f"{conversation}-{number}", start + TURN_SPACING * offset,
                       f"{turn['speaker']}: {turn['text']}")
        number += 1


def questions(data, dia_ids):
    """The answerable questions whose evidence names at least one turn of
    `dia_ids`. Evidence ids that are malformed or name no turn are dropped;
    the rest keep their order, duplicates removed."""
    asked = []
    for qa in data["qa"]:
        if qa["category"] not in ANSWERABLE:
            continue
        evidence = tuple(dict.fromkeys(e for e in qa.get("evidence", []) if e in dia_ids))
        if evidence:
            asked.append(Question(qa["question"], qa["category"], evidence))
    return asked
