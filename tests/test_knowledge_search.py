"""Queries find the knowledge that consolidation distilled by its words, in a
memory with no embedding model at all."""

from types import SimpleNamespace

import tarnu


class FactProvider:
    """Distils the given facts from every batch, citing all of its turns."""

    def __init__(self, *facts):
        self.facts = facts

    def extract_knowledge(self, episodes):
        cited = [episode.id for episode in episodes]
        return [SimpleNamespace(content=fact, node_type="fact", confidence=0.9, source_episodes=cited)
                for fact in self.facts]


def found(memory, text):
    return [(hit.node_type, hit.content) for hit in memory.query(tarnu.PyQuery(text, max_results=5))]


def test_a_question_finds_the_distilled_fact_without_any_model(memory):
    for i, text in enumerate(["My sister Anna lives in Lisbon.", "The weather was grey all week.",
                              "We should book the train tickets soon."]):
        memory.store_episode(tarnu.PyNewEpisode(text, "user", "chat-1", 1_767_000_000 + 60 * i))
    memory.set_consolidation_provider(FactProvider("Anna lives in Lisbon", "Anna works as a marine biologist"))
    assert memory.consolidate().nodes_created == 2

    # The fact shares words with the question ("live" in the form "lives"),
    # which the turn holds too: both are found.
    assert ("semantic", "Anna lives in Lisbon") in found(memory, "where does my sister Anna live")
    # No turn holds these words: only the fact's own text finds it.
    assert found(memory, "what does she do? a marine biologist?")[0] == ("semantic", "Anna works as a marine biologist")
