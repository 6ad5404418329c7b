"""The example rule provider's contradictions: statements about the user that
hold one value at a time (home, work, name, a favourite) contradict when a
later one gives the same slot another value."""

import os
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from rule_provider import RuleProvider  # noqa: E402


@pytest.mark.parametrize("new, old, contradicts", [
    ("Actually we moved again, now I live in Porto.", "I moved to Lisbon last spring with my sister Anna.", True),
    ("We moved back from Lisbon to Porto.", "I\u2019m living in PORTO!", False),
    ("My new job at Verdant Studio starts in June.", "I work at Greenleaf Nursery.", True),
    ("I started at the Museum of Modern Art.", "I work for the Museum of Modern Art.", False),
    ("Call me Ana.", "My name is Anna Sousa.", True),
    ("My favorite colour is now blue.", "My favourite colour is dark green.", True),
    # other slots, or no slot at all
    ("My favourite colour is blue.", "My favourite band is Blur.", False),
    ("I live in Porto.", "I work at Porto Editora.", False),
    ("I work at night.", "I work at Acme.", False),
    ("Call me when you land.", "My name is Ana.", False),
    ("I don't live in Lisbon any more.", "I live in Porto.", False),
    ("I used to live in Lisbon.", "I live in Porto.", False),
    ("s1, s2: talked about lisbon, porto", "I live in Lisbon.", False),
])
def test_a_slot_given_another_value_contradicts(new, old, contradicts):
    provider = RuleProvider()
    a, b = SimpleNamespace(id=0, content=new), SimpleNamespace(id=7, content=old)
    assert provider.detect_contradiction(a, b) is contradicts
    assert provider.detect_contradictions([(a, b), (b, a)]) == [contradicts, contradicts]


def test_statements_of_a_slot_are_facts_however_short_or_timed():
    # The memory compares knowledge of one type only: each side of a change
    # must be a fact, not an event for its date or a relationship for its people.
    said = ["I moved to Lisbon last spring with my sister Anna.", "My name is Ana.",
            "From June I work at Verdant Studio.", "Call me Ana."]
    turns = [SimpleNamespace(id=i + 1, content=text, session_id="s") for i, text in enumerate(said)]
    items = RuleProvider(gist=False).extract_knowledge(turns)
    assert [(item.content, item.node_type, item.source_episodes) for item in items] == [
        (text, "fact", [i + 1]) for i, text in enumerate(said)]
