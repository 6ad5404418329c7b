"""ChatProvider and OpenAIEmbedder against a real OpenAI-compatible server
process: llama.cpp's, from the llama-cpp-python[server] package, serving the
tiny random model of llm_server.py.

The package compiles llama.cpp when installed, which takes longer than the
rest of the test tools together, so `make test-llm` installs it and runs
these tests; without it they are skipped.
"""

from __future__ import annotations

import importlib.util
from typing import Any, Iterator

import pytest

import tarnu
from llm_server import EMBEDDING, LlamaServer
from tarnu_tools.providers import ChatProvider, OpenAIEmbedder

pytestmark = pytest.mark.skipif(importlib.util.find_spec("llama_cpp") is None,
                                reason="llama-cpp-python[server] is not installed: make test-llm installs it")

T0 = 1767000000
CONVERSATION = [
    ("user", "I moved to Porto last spring with my partner Joana."),
    ("assistant", "How are you both settling in?"),
    ("user", "Well! Joana teaches piano at the conservatory."),
    ("user", "I still work remotely for a bakery chain in Lisbon."),
    ("assistant", "Do you visit Lisbon often?"),
    ("user", "Once a month, by train, usually on Fridays."),
]


def store(memory: tarnu.Tarnu, count: int) -> list[int]:
    return memory.store_episodes([tarnu.PyNewEpisode(f"{text} ({i})" if i >= len(CONVERSATION) else text, role,
                                                     "chat-1", T0 + 60 * i)
                                  for i, (role, text) in ((i, CONVERSATION[i % len(CONVERSATION)])
                                                          for i in range(count))])


@pytest.fixture(scope="module")
def chat_server(tmp_path_factory: Any) -> Iterator[LlamaServer]:
    server = LlamaServer(tmp_path_factory.mktemp("llama") / "chat.log")
    yield server
    server.stop()


def check_knowledge(memory: tarnu.Tarnu, batch: set[int]) -> None:
    """Every piece of knowledge is well formed and cites turns of `batch` only."""
    for node in memory.knowledge():
        assert node.content.strip() and node.node_type in ("fact", "relationship", "event", "concept")
        assert 0.0 <= node.confidence <= 1.0
        sources = {e.id for e in memory.knowledge_sources(node.id)}
        assert sources and sources <= batch


def test_a_dream_through_the_chat_endpoint(chat_server: LlamaServer, memory: tarnu.Tarnu) -> None:
    """The server constrains the random model's output by the schema sent
    with each request, so every answer is usable: each batch is written from
    it (a batch whose items all come out blank or cite nothing is passed
    over), and everything written cites turns of the memory only. Over five
    batches some knowledge is all but certain."""
    ids = store(memory, 50)
    provider = ChatProvider("tiny", base_url=chat_server.base_url, max_retries=0)
    memory.set_consolidation_provider(provider)
    memory.dream(tarnu.PyInteraction("I love the trains here.", "user", "chat-1", T0 + 3600), max_batches=None)
    assert memory.consolidation_backlog() == 0
    knowledge = memory.knowledge()
    assert knowledge
    check_knowledge(memory, set(ids))
    pairs = [(knowledge[i % len(knowledge)], knowledge[(i + 1) % len(knowledge)]) for i in range(25)]
    answers = provider.detect_contradictions(pairs)
    assert len(answers) == 25 and all(isinstance(a, bool) for a in answers)


def test_the_server_going_away_mid_dream_fails_the_batch_and_writes_nothing_of_it(
        tmp_path: Any, memory: tarnu.Tarnu) -> None:
    server = LlamaServer(tmp_path / "chat.log")
    try:
        provider = ChatProvider("tiny", base_url=server.base_url, max_retries=0)
        seen: dict[str, Any] = {}

        class KilledOnTheSecondBatch:
            """The provider, with the server killed as the second batch is asked."""

            def extract_knowledge(self, episodes: list[tarnu.PyEpisode]) -> Any:
                if "first" in seen:
                    server.stop()
                    seen["second"] = {e.id for e in episodes}
                    seen["knowledge"] = [n.id for n in memory.knowledge()]
                    seen["backlog"] = memory.consolidation_backlog()
                else:
                    seen["first"] = {e.id for e in episodes}
                return provider.extract_knowledge(episodes)

            def detect_contradictions(self, pairs: Any) -> list[bool]:
                return provider.detect_contradictions(pairs)

        ids = store(memory, 16)
        memory.set_consolidation_provider(KilledOnTheSecondBatch())
        with pytest.raises(RuntimeError, match=r"provider error: ProviderError: extracting knowledge .* "
                                               r"could not connect"):
            memory.dream(max_batches=None)
        assert seen["second"] and seen["second"] <= set(ids) - seen["first"]
        assert [n.id for n in memory.knowledge()] == seen["knowledge"]
        assert memory.consolidation_backlog() == seen["backlog"]
        check_knowledge(memory, seen["first"])
    finally:
        server.stop()


def test_embeddings_through_the_server(tmp_path: Any, memory: tarnu.Tarnu) -> None:
    server = LlamaServer(tmp_path / "embedding.log", embedding=True)
    try:
        embedder = OpenAIEmbedder("tiny", base_url=server.base_url, max_retries=0)
        vector = embedder.embed("I moved to Porto.")
        assert len(vector) == EMBEDDING
        memory.set_embedding_provider(embedder)
        ids = store(memory, len(CONVERSATION))
        assert memory.status().embedding_count == len(ids)
        found = memory.query(tarnu.PyQuery("Porto", max_results=3))
        assert found and found[0].content == CONVERSATION[0][1]
    finally:
        server.stop()
