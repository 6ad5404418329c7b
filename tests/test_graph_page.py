"""The graph page (tarnu_tools.graph), opened in a real headless browser with
the network off: it must draw without an error, show as many nodes as the
memory's strongest links join, and show hostile turn text as text.

The browser is Debian's chromium, which scripts/bootstrap installs. Each page
is loaded once to read its DOM after the script ran (--dump-dom) with the
console on stderr, and once for a screenshot.
"""

import os
import shutil
import sqlite3
import subprocess
import sys
from html.parser import HTMLParser

import pytest

import tarnu
from tarnu_tools import graph
from tarnu_tools.memory_open import ToolError

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from rule_provider import RuleProvider  # noqa: E402

# Where the integrator finds the picture of the test memory.
SHARED_SCREENSHOT = "/tmp/tarnu-graph.png"

CONVERSATIONS = {
    "garden": [
        "I planted tomatoes and basil in my garden last spring.",
        "My sister helps me water the garden when I travel.",
        "I love growing tomatoes, they taste better than the shop ones.",
        "The basil in my garden needs more sun, I think.",
        "My neighbour gave me seeds for chili peppers.",
        "I want to build a raised bed for the garden next year.",
    ],
    "work": [
        "I work as a nurse at the city hospital.",
        "My colleague and I swapped night shifts this week.",
        "I prefer early shifts because I sleep better.",
        "The hospital is hiring more nurses next month.",
        "I walk to the hospital when the weather is good.",
        "My boss asked me to train the new nurses.",
    ],
    "travel": [
        "I visited Lisbon with my partner in 2023.",
        "We ate grilled sardines by the river in Lisbon.",
        "I enjoy trains more than planes for long trips.",
        "My partner wants to see Porto next summer.",
        "I booked a train from Lisbon to Porto yesterday.",
    ],
}
QUERIES = ["garden tomatoes basil", "hospital nurses shifts", "Lisbon Porto train", "sister garden water",
           "partner Lisbon river", "basil sun garden", "nurses hospital boss"]
HOSTILE = ('</script><img src=x onerror="document.title=\'pwned\'">'
           '<!-- @SCRIPT@ @DATA@ \u2028 &amp; <b>bold</b>')


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    # scripts/bootstrap installs it; a root shell without it may still get it.
    if hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("apt-get"):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "chromium"], env=env, capture_output=True)
        return shutil.which("chromium")
    return None


@pytest.fixture(scope="module")
def chromium():
    path = find_chromium()
    if path is None:
        pytest.skip("chromium is not installed and cannot be installed here (scripts/bootstrap installs it)")
    return path


def browse(chromium, page, profile, *actions, fragment=""):
    """Runs headless chromium on `page` with the network off and returns
    (stdout, stderr). The fake proxy and the resolver that finds no host make
    any request fail; the page's own policy forbids them as well."""
    command = [
        chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
        f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
        "--virtual-time-budget=15000", "--window-size=1400,900", *actions,
        "file://" + os.path.abspath(page) + fragment,
    ]
    # The browser is not ours: under the sanitizer run the interpreter's
    # preloaded runtimes must not reach it (chromium stalls with them).
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
    done = subprocess.run(command, capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout, done.stderr


class ById(HTMLParser):
    """The text and attributes of the elements with an id, and every tag seen."""

    def __init__(self):
        super().__init__()
        self.text, self.attrs, self.tags, self._open, self.body = {}, {}, [], [], {}

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == "body":
            self.body = attrs
        if "id" in attrs:
            self.attrs[attrs["id"]] = attrs
            self.text.setdefault(attrs["id"], "")
        if tag not in ("img", "input", "meta", "br", "link"):
            self._open.append(attrs.get("id"))

    def handle_endtag(self, tag):
        if self._open and tag not in ("img", "input", "meta", "br", "link"):
            self._open.pop()

    def handle_data(self, data):
        for element in self._open:
            if element is not None:
                self.text[element] += data


def rendered(chromium, page, tmp_path, fragment=""):
    """The page's DOM after its script ran, and the console lines it printed."""
    dom, log = browse(chromium, page, tmp_path / "profile", "--dump-dom", fragment=fragment)
    parsed = ById()
    parsed.feed(dom)
    console = [line for line in log.splitlines() if "CONSOLE" in line]
    return parsed, console


def assert_clean(parsed, console):
    assert parsed.attrs["page-errors"].get("data-count") == "0", parsed.text["page-errors"]
    # The page logs nothing when all is well: any console line (a warning of
    # the library, a refused request) is a fault.
    assert console == []
    assert parsed.body.get("data-state") == "ready"  # the script ran to its end


def nodes_joined(db_path, count):
    """The distinct nodes that the `count` strongest links join, read directly."""
    with sqlite3.connect(db_path) as sql:
        rows = sql.execute(
            "SELECT source_type, source_id, target_type, target_id FROM links "
            "ORDER BY forward_weight DESC, id LIMIT ?", (count,)).fetchall()
    return {(r[0], r[1]) for r in rows} | {(r[2], r[3]) for r in rows}


@pytest.fixture(scope="module")
def memory_file(tmp_path_factory):
    """A file memory with turns in three sessions, knowledge dreamt from them
    (with categories) and co-retrieval links from queries."""
    path = str(tmp_path_factory.mktemp("graph") / "memory.db")
    memory = tarnu.Tarnu(path)
    memory.set_consolidation_provider(RuleProvider())
    clock = 1_767_000_000
    for session, turns in CONVERSATIONS.items():
        previous = None
        for turn, text in enumerate(turns):
            clock += 60
            previous = memory.store_episode(tarnu.PyNewEpisode(
                text, "user" if turn % 2 == 0 else "assistant", session, clock, preceding_episode=previous))
    memory.dream(max_batches=None)
    memory.dream(max_batches=None)
    for text in QUERIES * 2:
        memory.query(tarnu.PyQuery(text, max_results=4))
    return memory, path


class TestGraphPage:
    def test_memory_has_what_the_page_should_show(self, memory_file):
        memory, _ = memory_file
        types = {link.link_type for link in memory.links()}
        assert {"temporal", "causal", "co_retrieval", "member_of"} <= types, types
        assert memory.status().semantic_node_count > 0 and memory.status().category_count > 0

    def test_page_draws_the_memory_offline(self, chromium, memory_file, tmp_path):
        memory, path = memory_file
        page = tmp_path / "graph.html"
        counts = graph.write_page(memory, str(page))
        total = memory.status().link_count
        assert counts == {"nodes": len(nodes_joined(path, total)), "links_shown": total, "links_total": total}

        parsed, console = rendered(chromium, page, tmp_path)
        assert_clean(parsed, console)
        assert int(parsed.text["node-count"]) == counts["nodes"]
        assert int(parsed.text["link-count"]) == total
        assert int(parsed.text["link-total"]) == total
        assert int(parsed.text["group-count"]) == len(graph.page_data(memory)["groups"]) > 0
        assert all(t in parsed.text["legend-links"] for t in ("causal", "co-retrieval", "temporal"))

        shot = tmp_path / "graph.png"
        browse(chromium, page, tmp_path / "profile", f"--screenshot={shot}")
        assert shot.stat().st_size > 10_000
        shutil.copyfile(shot, SHARED_SCREENSHOT)
        print(f"\ngraph page screenshot: {shot} (copied to {SHARED_SCREENSHOT})")

    @pytest.mark.parametrize("max_links, fragment, shown", [
        (5, "", 5),              # the cut-off written into the page
        (500, "#links=3", 3),    # the cut-off chosen in the page's address
        (0, "", 0),              # nothing to draw
    ])
    def test_cut_off_shows_the_nodes_of_the_strongest_links(self, chromium, memory_file, tmp_path,
                                                            max_links, fragment, shown):
        memory, path = memory_file
        page = tmp_path / "graph.html"
        counts = graph.write_page(memory, str(page), max_links=max_links)
        assert counts["links_shown"] == min(max_links, memory.status().link_count)
        parsed, console = rendered(chromium, page, tmp_path, fragment)
        assert_clean(parsed, console)
        assert int(parsed.text["link-count"]) == shown
        assert int(parsed.text["node-count"]) == len(nodes_joined(path, shown))

    def test_hostile_text_shows_as_text(self, chromium, tmp_path):
        memory = tarnu.Tarnu.in_memory()
        first = memory.store_episode(tarnu.PyNewEpisode("a plain turn", "user", "s\u2028</script>", 1))
        hostile = memory.store_episode(tarnu.PyNewEpisode(HOSTILE, "user", "s", 2, preceding_episode=first))
        page = tmp_path / "graph.html"
        assert graph.write_page(memory, str(page))["nodes"] == 2
        source = page.read_text(encoding="utf-8")
        data = source[source.index('id="memory-data">'):]
        data = data[:data.index("</script>")]
        assert "<" not in data[len('id="memory-data">'):] and "&" not in data

        parsed, console = rendered(chromium, page, tmp_path, f"#node=episode:{hostile}")
        assert_clean(parsed, console)
        assert "img" not in parsed.tags and "b" not in parsed.tags
        assert parsed.text["details-text"] == HOSTILE
        assert "session s" in parsed.text["details-meta"]
        assert int(parsed.text["node-count"]) == 2


@pytest.mark.parametrize("max_links, error", [(-1, ValueError), (2.5, TypeError), (True, TypeError)])
def test_write_page_refuses_a_bad_cut_off(tmp_path, max_links, error):
    with pytest.raises(error):
        graph.write_page(tarnu.Tarnu.in_memory(), str(tmp_path / "graph.html"), max_links=max_links)
    assert not (tmp_path / "graph.html").exists()


def test_missing_library_is_one_clear_error():
    with pytest.raises(ToolError, match=r"tarnu_tools/assets/absent\.js\) is missing"):
        graph._asset("absent.js")
