"""A tarnu memory at work: an assistant remembers one user across four
conversations, answers questions from what it remembers, learns from every
question, keeps up with a fact that changed, and forgets a conversation on
request.

Run with `make demo`.
"""

import os
import tempfile
import textwrap
from datetime import datetime, timezone

import tarnu
from rule_provider import RuleProvider

USER = "user"
ASSISTANT = "assistant"

# Four conversations between Maya and her assistant, a few weeks apart.
SESSIONS = [
    ("garden", "2026-03-02 18:40", [
        (USER, "My tomato seedlings on the balcony keep getting leggy and pale."),
        (ASSISTANT, "Leggy seedlings usually want more light: move them to the sunniest window or add a grow lamp."),
        (USER, "The balcony faces north, so I only get direct sun in the late afternoon."),
        (ASSISTANT, "Then cherry tomatoes and herbs like mint and parsley will cope best with the shade."),
        (USER, "Mint sounds good. My neighbour Oskar gave me a cutting last week."),
        (ASSISTANT, "Keep Oskar's mint in its own pot: its roots spread and crowd out other plants."),
        (USER, "Embarrassing, since I work at Greenleaf Nursery and sell seedlings all day."),
    ]),
    ("trip", "2026-03-19 09:15", [
        (USER, "I'm flying to Kyoto on April 6th for two weeks, my first time in Japan."),
        (ASSISTANT, "April is cherry blossom season in Kyoto, so book the ryokan early."),
        (USER, "I'm vegetarian, is that going to be hard there?"),
        (ASSISTANT, "Traditional dashi is made with fish; look for shojin ryori, the Buddhist temple cuisine."),
        (USER, "Oskar will water my plants while I'm away."),
        (ASSISTANT, "Leave him a note: the tomatoes need water every day once they flower."),
        (USER, "I also want a day trip to Nara to see the deer."),
    ]),
    ("work", "2026-04-28 20:05", [
        (USER, "Back from Japan. The shojin ryori lunch at a temple was the highlight."),
        (USER, "Now I have to prepare a talk on urban gardening for the library on May 20th."),
        (ASSISTANT, "You could build the talk around your north-facing balcony: what grew, what did not."),
        (USER, "Good idea, the mint took over everything while I was in Kyoto."),
        (ASSISTANT, "That makes a fine opening story: plant mint in its own pot."),
    ]),
    # Maya changes jobs: what the memory knows of her work must change with her.
    ("job", "2026-05-12 08:30", [
        (USER, "Big news: I handed in my notice at the nursery."),
        (ASSISTANT, "Congratulations! Where are you going next?"),
        (USER, "From June I work at Verdant Studio, designing rooftop gardens."),
        (ASSISTANT, "Rooftops get the sun your balcony never does: you will enjoy that."),
    ]),
]

# What Maya says next; the assistant recalls what bears on it before answering.
QUESTIONS = [
    "Which plants would do well on my balcony?",
    "Where can a vegetarian eat well in Kyoto?",
    "When am I flying to Kyoto?",
    "Who will water my plants while I travel?",
]


# Asked after the dream: the knowledge it distilled answers them.
KNOWLEDGE_QUESTIONS = [
    "Which neighbour of mine gave me a cutting?",
    "Where am I flying on April 6th?",
]

# Asked once the dream has replaced the old job with the new one.
CHANGED_QUESTION = "Where will I work from June?"


def unix(when: str) -> int:
    return int(datetime.strptime(when, "%Y-%m-%d %H:%M").replace(tzinfo=timezone.utc).timestamp())


def day(timestamp: int) -> str:
    return datetime.fromtimestamp(timestamp, timezone.utc).strftime("%Y-%m-%d")


def said(memory: tarnu.Tarnu, node_id: int) -> str:
    """The day of the first turn a piece of knowledge was drawn from."""
    sources = memory.knowledge_sources(node_id)
    return day(sources[0].timestamp) if sources else "-"


def heading(title: str) -> None:
    print(f"\n{title}\n{'-' * len(title)}")


def table(header: tuple, rows: list) -> None:
    """Prints rows as aligned columns; the last column is left free-running."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    for row in [header, *rows]:
        cells = [str(cell).ljust(width) for cell, width in zip(row[:-1], widths)]
        print("  " + "  ".join([*cells, str(row[-1])]))


def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "maya.db")
        memory = tarnu.Tarnu.open_encrypted(path, "a passphrase only the host knows")

        heading("Storing four conversations")
        session_of = {}
        for session, start, turns in SESSIONS:
            timestamp = unix(start)
            for offset, (role, text) in enumerate(turns):
                episode_id = memory.store_episode(tarnu.PyNewEpisode(text, role, session, timestamp + 60 * offset))
                session_of[episode_id] = session
            print(f"  {session:<7} {start}  {len(turns)} turns")

        heading("Answering from memory")
        for question in QUESTIONS:
            print(f'\n  "{question}"')
            results = memory.query(tarnu.PyQuery(question, max_results=3))
            rows = [
                (f"{r.score:.4f}", session_of.get(r.node_id, "-"), day(r.timestamp), r.role or "-",
                 textwrap.shorten(r.content, 64))
                for r in results
            ]
            table(("score", "session", "date", "role", "turn"), rows)

        heading("What the memory holds")
        s = memory.status()
        table(("episodes", "knowledge", "preferences", "impressions", "links", "vectors", "categories"),
              [(s.episode_count, s.semantic_node_count, s.preference_count, s.impression_count, s.link_count,
                s.embedding_count, s.category_count)])

        # Every answer links the turns it returned together, so the graph now
        # holds associations that no single turn states.
        heading("Associations learned from the questions")
        (source_kind, source_id), (target_kind, target_id), weight = memory.strongest_link()
        print(f'  strongest link: "{memory.node_content(source_kind, source_id)}"')
        print(f'              ->  "{memory.node_content(target_kind, target_id)}"  (weight {weight:.2f})')
        print(f'\n  around "{memory.node_content(source_kind, source_id)}":')
        neighbours = memory.neighbors(source_kind, source_id, 2)
        table(("activation", "session", "turn"),
              [(f"{activation:.3f}", session_of.get(node_id, "-"), memory.node_content(kind, node_id))
               for kind, node_id, activation in neighbours])

        # Between conversations the host lets the memory dream: turns become
        # knowledge through the provider (here a few rules; normally a
        # language model), near-duplicates merge, categories emerge from
        # similar knowledge, and associations fade a little.
        heading("Dreaming")
        memory.set_consolidation_provider(RuleProvider())
        backlog = memory.consolidation_backlog()
        report = memory.dream(max_batches=None)  # every batch the backlog holds
        c, t = report.consolidation, report.transformation
        print(f"  {backlog} turns waiting -> {c.nodes_created} pieces of knowledge, {t.duplicates_merged} merged, "
              f"{t.categories_discovered} new categories, {t.links_decayed} links faded; "
              f"{memory.consolidation_backlog()} turns left")
        print()
        table(("type", "confidence", "knowledge"),
              [(n.node_type, f"{n.confidence:.2f}", textwrap.shorten(n.content, 72))
               for n in memory.knowledge()])
        categories = memory.categories()
        if categories:
            print()
            table(("category", "members", "stability"),
                  [(c.label, c.member_count, f"{c.stability:.2f}") for c in categories])

        # Knowledge is found by its words like any turn, and each piece
        # knows the turns it came from.
        heading("Answering from what the memory distilled")
        for question in KNOWLEDGE_QUESTIONS:
            print(f'\n  "{question}"')
            for r in memory.query(tarnu.PyQuery(question, max_results=3)):
                print(f"  {r.score:.4f}  {r.node_type:<8}  {textwrap.shorten(r.content, 64)}")
                if r.node_type == "semantic":
                    for source in memory.knowledge_sources(r.node_id):
                        print(f"  {'':>6}  {'':<8}    from {source.session_id}, {day(source.timestamp)}: "
                              f"{textwrap.shorten(source.content, 52)}")

        # Maya's new job contradicts the old one: the provider said so, and
        # the knowledge drawn from the later turns won. The old job left the
        # listing above and the answers; it stays as the new fact's history.
        heading("A fact that changed")
        print(f'  "{CHANGED_QUESTION}"')
        answers = memory.query(tarnu.PyQuery(CHANGED_QUESTION, max_results=3))
        for r in answers:
            print(f"  {r.score:.4f}  {r.node_type:<8}  {textwrap.shorten(r.content, 64)}")
        current = next((r.node_id for r in answers if r.node_type == "semantic"), None)
        if current is not None:
            print("\n  how the memory came to know it:")
            table(("knowledge", "said", "state", "text"),
                  [(f"#{n.id}", said(memory, n.id),
                    "current" if n.superseded_by is None else f"superseded by #{n.superseded_by}",
                    textwrap.shorten(n.content, 56))
                   for n in memory.knowledge_history(current)])

        heading("Forgetting the first conversation on request")
        report = memory.purge_by_age(unix(SESSIONS[1][1]))
        print(f"  purged {report.episodes_deleted} turns, {report.links_deleted} links, "
              f"{report.embeddings_deleted} vectors")
        after = memory.status()
        print(f"  {after.episode_count} turns and {after.link_count} links remain")
        # The purge takes turns only: knowledge distilled from them stays (it
        # fades through forgetting), and no longer names the turns.
        for r in memory.query(tarnu.PyQuery("tomato seedlings balcony", max_results=3)):
            sources = len(memory.knowledge_sources(r.node_id)) if r.node_type == "semantic" else "-"
            print(f'  "tomato seedlings balcony" now finds the {r.node_type} "{textwrap.shorten(r.content, 48)}"'
                  f" ({sources} source turns left)" if r.node_type == "semantic" else
                  f'  "tomato seedlings balcony" now finds the {r.node_type} "{textwrap.shorten(r.content, 48)}"')

if __name__ == "__main__":
    main()
