"""Check that the value classes keep memory flat: every reference they hand
out is owned once, and every record they hold is destroyed with its object.

One round makes an object of each of the eighteen classes (output objects
through the test probe, input objects through their constructors), reads every
attribute, takes the representation, assigns each input attribute, provokes
the main errors (no constructor, a wrong type, an overflow, a bad role) and
runs the three input conversions. Texts are a kilobyte long, so a record that
outlived its object would show in the resident set at once.

Two measures, because they see different leaks: tracemalloc sees Python
objects (a reference counted once too often keeps one alive), the resident set
size sees the C++ heap as well (a record never destroyed). Each is printed
after warm-up and then after every 10,000 rounds.

Run: PYTHONPATH=build/binding .venv/bin/python bench/bench_value_memory.py
(`build` configured with TARNU_BUILD_TESTS, which builds the probe).
"""

import gc
import os
import tracemalloc

import tarnu
import tarnu_values_probe as probe

ROUNDS = 10_000
CHECKPOINTS = 3
TEXT = "x" * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


def one_round():
    outputs = [
        probe.consolidation_report(nodes_created=3),
        probe.perfuming_report(impressions_stored=1),
        probe.transformation_report(links_pruned=2),
        probe.forgetting_report(nodes_archived=4),
        probe.dream_report(consolidation=dict(nodes_created=1), perfuming=dict(impressions_stored=2)),
        probe.dream_report(),
        probe.purge_report(episodes_deleted=5),
        probe.memory_status(link_count=7),
        probe.episode(id=1, content=TEXT, role="assistant", session_id=TEXT, timestamp=3),
        probe.scored_memory(content=TEXT, score=0.5, node_type="semantic", node_id=2, role="user"),
        probe.semantic_node(id=2, content=TEXT, confidence=0.8, source_episodes=list(range(20))),
        probe.preference(id=3, domain=TEXT, preference=TEXT, confidence=0.25),
        probe.impression(id=4, domain=TEXT, observation=TEXT, valence=-0.5),
        probe.category(id=5, label=TEXT, parent_id=1, stability=0.9),
        probe.link(id=6, source_type="semantic", target_type="episode", link_type="causal"),
        probe.interaction(text=TEXT, role="system", session_id=TEXT),
    ]
    inputs = [
        tarnu.PyNewEpisode(TEXT, "user", TEXT, 1),
        tarnu.PyQuery(TEXT, 10),
        tarnu.PyInteraction(TEXT, "user", TEXT, 2),
        tarnu.PyKnowledgeFilter("fact", 0.5, 3, TEXT),
        tarnu.PyKnowledgeFilter(),
    ]
    for obj in outputs + inputs:
        repr(obj)
        for name in dir(type(obj)):
            if not name.startswith("_"):
                getattr(obj, name)
        expect(AttributeError, delattr, obj, "not_an_attribute")

    new_episode, query, interaction, knowledge_filter, _ = inputs
    new_episode.content = TEXT + "!"
    new_episode.role = "assistant"
    interaction.session_id = TEXT + "?"
    query.max_results = 2**64 - 1
    knowledge_filter.limit = None
    knowledge_filter.min_confidence = 1e-5
    knowledge_filter.category = None
    expect(TypeError, setattr, query, "text", None)
    expect(OverflowError, setattr, query, "max_results", -1)
    expect(AttributeError, delattr, query, "text")
    expect(TypeError, tarnu.PyEpisode)
    expect(TypeError, tarnu.PyQuery)
    expect(TypeError, tarnu.PyNewEpisode, TEXT, 1, TEXT, 1)

    probe.convert_new_episode(probe.PyNewEpisode(TEXT, "user", TEXT, 1))
    probe.convert_query(probe.PyQuery(TEXT))
    probe.convert_knowledge_filter(probe.PyKnowledgeFilter("event", 0.1, 2, TEXT))
    expect(ValueError, probe.convert_new_episode, probe.PyNewEpisode(TEXT, "bot", TEXT, 1))
    expect(TypeError, probe.convert_query, TEXT)


def main():
    # Traced from the start, so that buffers the warm-up leaves behind are not
    # counted as growth when they are later resized.
    tracemalloc.start()
    for _ in range(2000):  # warm-up: interpreter caches, type objects, allocator pools
        one_round()
    gc.collect()
    traced_start = tracemalloc.get_traced_memory()[0]
    rss_start = rss_kib()
    print(f"after warm-up: traced {0:+8d} B   rss {rss_start:8d} KiB")
    for checkpoint in range(1, CHECKPOINTS + 1):
        for _ in range(ROUNDS):
            one_round()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced_start
        rss = rss_kib()
        print(
            f"after {checkpoint * ROUNDS:6d} rounds: traced {traced:+8d} B   rss {rss:8d} KiB"
            f" ({rss - rss_start:+d} KiB)"
        )
    tracemalloc.stop()


if __name__ == "__main__":
    main()
