"""What a question finds by its words: the words that carry it, in any of
their forms, in turns and knowledge alike; and that what only association
reached never outranks the evidence a question found itself."""

import os
import sys
from types import SimpleNamespace

import pytest

import tarnu

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from rule_provider import RuleProvider  # noqa: E402

SIX_TURNS = [
    "I moved to Lisbon last spring with my sister Anna.",
    "Lisbon sounds lovely. Do you like it?",
    "I love the food there, especially grilled sardines.",
    "My neighbour Oskar gave me a cutting of his fig tree.",
    "I started learning Portuguese on Tuesdays.",
    "Actually we moved again, now I live in Porto.",
]


def contents(results):
    return [r.content for r in results]


def ask(memory, text, **options):
    return contents(memory.query(tarnu.PyQuery(text, learn=False, **options)))


@pytest.mark.parametrize("link", ["preceding_episode", "link_turns"])
def test_the_six_turn_conversation_answers_where_i_live_now_with_porto(link):
    memory = tarnu.Tarnu.in_memory(link_turns=link == "link_turns")
    previous = None
    for minute, text in enumerate(SIX_TURNS):
        options = {"preceding_episode": previous} if link == "preceding_episode" and previous else {}
        previous = memory.store_episode(tarnu.PyNewEpisode(text, "user", "chat-1", 1767000000 + 60 * minute,
                                                           **options))
    memory.set_consolidation_provider(RuleProvider())
    memory.dream(max_batches=None)
    assert memory.status().link_count > 0
    results = memory.query(tarnu.PyQuery("where do I live now?", max_results=5))
    first = results[0]
    # The Porto turn, or knowledge drawn from it.
    sources = [first.content] if first.node_type == "episode" else [
        episode.content for episode in memory.knowledge_sources(first.node_id)]
    assert SIX_TURNS[-1] in sources, contents(results)


@pytest.fixture
def chat():
    memory = tarnu.Tarnu.in_memory()
    for second, text in enumerate(["Melanie: I painted a lake at sunset last week.",
                                   "Caroline: What did you do with it?",
                                   "Melanie: We went camping by the lake, the kids loved it.",
                                   "Caroline: I'm off to the support group tonight."]):
        memory.store_episode(tarnu.PyNewEpisode(text, "user", "s1", 1767000000 + second))
    return memory


@pytest.mark.parametrize("question, first", [
    # "what" and "did" are in another turn; "paint" finds "painted".
    ("What did Melanie paint?", "Melanie: I painted a lake at sunset last week."),
    # The "s" of "Caroline's" and the question words carry nothing.
    ("What's Caroline's group about?", "Caroline: I'm off to the support group tonight."),
    ("Where did they camp?", "Melanie: We went camping by the lake, the kids loved it."),
    # Other scripts are words of their own, never stop words.
    ("Où est le lac, what lake?", "Melanie: I painted a lake at sunset last week."),
])
def test_a_question_finds_the_turn_by_the_words_that_carry_it(chat, question, first):
    assert ask(chat, question)[0] == first


def test_a_question_of_question_words_only_keeps_them(chat):
    assert ask(chat, "what did you do?") == ["Caroline: What did you do with it?"]
    assert ask(chat, "What was it?")[0] == "Caroline: What did you do with it?"


def test_knowledge_is_found_by_the_forms_of_its_words_too():
    memory = tarnu.Tarnu.in_memory()
    for minute, text in enumerate(["Hello there", "How was the week?", "Busy, we moved house."]):
        memory.store_episode(tarnu.PyNewEpisode(text, "user", "s1", 1767000000 + 60 * minute))

    class Painter:
        def extract_knowledge(self, episodes):
            return [SimpleNamespace(content="Melanie paints landscapes", node_type="fact", confidence=0.9,
                                    source_episodes=[episodes[0].id])]

        def extract_impressions(self, interaction):
            return []

        def detect_contradiction(self, a, b):
            return False

    memory.set_consolidation_provider(Painter())
    assert memory.consolidate().nodes_created == 1
    assert ask(memory, "Has anyone painted a landscape?")[0] == "Melanie paints landscapes"


def test_what_only_association_reached_stays_below_the_evidence():
    # The reply is newer, so reranking by recency would lift it above the one
    # turn that holds the question's word, which the graph only led to.
    memory = tarnu.Tarnu.in_memory(link_turns=True)
    booked = memory.store_episode(tarnu.PyNewEpisode("We booked the ferry to Tangier.", "user", "s", 1760000000))
    reply = memory.store_episode(tarnu.PyNewEpisode("Lovely, send me photos!", "user", "s", 1767000000))
    results = memory.query(tarnu.PyQuery("ferry", learn=False, current_timestamp=1767000000))
    assert [r.node_id for r in results] == [booked, reply]
    assert results[0].score > results[1].score
