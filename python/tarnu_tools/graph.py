"""A picture of a memory: one self-contained HTML page of its association graph.

The page shows the strongest links of the graph with the nodes they join:
turns, knowledge, preferences and categories, each kind in its own shape and
colour, each link type in its own colour, wider for a stronger link, and the
knowledge of a category drawn inside a box named after it. A slider in the
page keeps only the strongest N of the links it holds; hovering over or
clicking a node shows its text.

The page's HTML, style and script are the static files graph.html, graph.css
and graph.js in ``assets/``; this module fills the template with them, the
memory's data as JSON and the graph library, Cytoscape.js, inlined from the
copy the build put beside them. Everything the page needs is inside it:
opening it needs no network.

The turns' text is untrusted input. It enters the page only as JSON inside a
non-executable script element, with every ``<``, ``>`` and ``&`` escaped, so
no text can end that element; the page's script shows it with textContent and
the library draws labels on a canvas, so no text is ever parsed as HTML.
"""

from __future__ import annotations

import html
import json
import os
import re
from importlib import resources
from typing import Any, Dict, List, Optional, Tuple

import tarnu

from tarnu_tools.errors import ToolError
from tarnu_tools.status import read_status
from tarnu_tools.times import format_time

# The files of tarnu_tools/assets the page is made of.
TEMPLATE = "graph.html"
STYLE = "graph.css"
SCRIPT = "graph.js"
LIBRARY = "cytoscape.min.js"
LIBRARY_LICENSE = "cytoscape.LICENSE"
# A node's text in the page is cut after this many characters: a turn may
# hold 100 KB, and a page of a thousand of those would not open.
MAX_TEXT = 4000
# The short label drawn beside a node.
LABEL_CHARS = 28

NodeKey = Tuple[str, int]


def _asset(name: str) -> str:
    """The text of one of the assets the build installs beside this module."""
    try:
        return resources.files("tarnu_tools").joinpath("assets").joinpath(name).read_text(encoding="utf-8")
    except (FileNotFoundError, NotADirectoryError):
        raise ToolError(
            f"a file of the graph page (tarnu_tools/assets/{name}) is missing: "
            "rebuild tarnu (cmake --build build) or reinstall its wheel"
        ) from None


def _cut(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"


class _NodeReader:
    """Reads the nodes the shown links touch, through the memory's public
    methods: the lists of knowledge, preferences and categories once, each
    turn by its id."""

    def __init__(self, memory: tarnu.Tarnu, knowledge_count: int):
        self.memory = memory
        # knowledge() lists the current nodes; a node another superseded is
        # read by node_content below.
        limit = max(knowledge_count, 1)
        self.semantic = {n.id: n for n in memory.knowledge(tarnu.PyKnowledgeFilter(limit=limit))}
        self.preferences = {p.id: p for p in memory.preferences()}
        self.categories = {c.id: c for c in memory.categories()}

    def node(self, key: NodeKey) -> Dict[str, Any]:
        kind, node_id = key
        node: Dict[str, Any] = {"id": f"{kind}:{node_id}", "kind": kind, "node_id": node_id}
        text: Optional[str] = None
        if kind == "episode":
            episode = self.memory.episode(node_id)
            if episode is not None:
                text = episode.content
                node.update(role=episode.role, session=episode.session_id, time=episode.timestamp,
                            when=format_time(episode.timestamp))
        elif kind == "semantic":
            found = self.semantic.get(node_id)
            if found is not None:
                text = found.content
                node.update(type=found.node_type, confidence=round(found.confidence, 3))
            else:
                text = self.memory.node_content("semantic", node_id)
                node["superseded"] = text is not None
            category = self.memory.node_category(node_id)
            if category is not None:
                node["category"] = category.id
                self.categories.setdefault(category.id, category)
        elif kind == "preference":
            preference = self.preferences.get(node_id)
            if preference is not None:
                text = preference.preference
                node.update(domain=preference.domain, confidence=round(preference.confidence, 3))
        elif kind == "category":
            category = self.categories.get(node_id)
            if category is not None:
                text = category.label
                node["category"] = node_id
        if text is None:
            node["missing"] = True
            text = ""
        node["text"] = _cut(text, MAX_TEXT)
        node["label"] = _cut(" ".join(text.split()), LABEL_CHARS) if text else f"{kind} {node_id}"
        return node

    def groups(self, used: List[int]) -> List[Dict[str, Any]]:
        """The categories `used` names and every category above them, each
        with its parent, parents first."""
        seen: Dict[int, Dict[str, Any]] = {}
        order: List[int] = []

        def visit(category_id: int, path: Tuple[int, ...]) -> None:
            if category_id in seen or category_id in path:
                return
            category = self.categories.get(category_id)
            parent = category.parent_id if category is not None else None
            if parent is not None:
                visit(parent, path + (category_id,))
            if parent not in seen:
                parent = None
            seen[category_id] = {
                "id": category_id,
                "label": _cut(category.label if category is not None else f"category {category_id}", 60),
                "parent": parent,
                "members": category.member_count if category is not None else 0,
            }
            order.append(category_id)

        for category_id in used:
            visit(category_id, ())
        return [seen[c] for c in order]


def page_data(memory: tarnu.Tarnu, max_links: int = 500) -> Dict[str, Any]:
    """What the page shows, as plain data: the strongest `max_links` links,
    the nodes they join, the categories those nodes are in, and the memory's
    counts (status.read_status)."""
    if isinstance(max_links, bool) or not isinstance(max_links, int):
        raise TypeError(f"max_links must be an int, not {type(max_links).__name__}")
    if max_links < 0:
        raise ValueError("max_links must be at least 0")
    status = read_status(memory)
    links = memory.links(limit=min(max_links, 2**32 - 1))
    reader = _NodeReader(memory, status["semantic_node_count"])
    keys: Dict[NodeKey, None] = {}
    for link in links:
        keys.setdefault((link.source_type, link.source_id))
        keys.setdefault((link.target_type, link.target_id))
    nodes = [reader.node(key) for key in keys]
    used = sorted({n["category"] for n in nodes if "category" in n})
    return {
        "nodes": nodes,
        "links": [
            {
                "id": link.id,
                "source": f"{link.source_type}:{link.source_id}",
                "target": f"{link.target_type}:{link.target_id}",
                "type": link.link_type,
                "weight": round(link.forward_weight, 4),
                "count": link.activation_count,
            }
            for link in links
        ],
        "groups": reader.groups(used),
        "status": status,
    }


def _json_for_script(data: Any) -> str:
    """`data` as JSON that can sit inside a script element: no character of
    it can close the element, open a comment or start a character reference,
    and U+2028/U+2029 are escaped too (ensure_ascii)."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _inline(name: str, element: str) -> str:
    """The text of the asset `name`, to sit inside a `element` element. A
    closing tag inside it would end the element early, so it is refused
    rather than mangled (the library is a pinned, verified file, and the
    others are ours)."""
    source = _asset(name)
    if f"</{element}" in source.lower() or "<!--" in source:
        raise ToolError(f"tarnu_tools/assets/{name} cannot be inlined: it holds a closing {element} tag or a comment")
    return source


def render_page(data: Dict[str, Any], title: str = "tarnu memory") -> str:
    """The page for `data` (see page_data), as HTML text."""
    parts = {
        "TITLE": html.escape(title),
        "LICENSE": html.escape(_asset(LIBRARY_LICENSE)),
        "STYLE": _inline(STYLE, "style"),
        "DATA": _json_for_script(data),
        "LIBRARY": _inline(LIBRARY, "script"),
        "SCRIPT": _inline(SCRIPT, "script"),
    }
    # One pass over the template: a part's own text (the memory's data
    # above all) is never searched for placeholders.
    return re.sub(r"@(TITLE|LICENSE|STYLE|DATA|LIBRARY|SCRIPT)@", lambda m: parts[m.group(1)], _asset(TEMPLATE))


def write_page(memory: tarnu.Tarnu, out_path: str, max_links: int = 500, *,
               title: str = "tarnu memory") -> Dict[str, int]:
    """Writes the graph page of `memory` to `out_path` (replaced whole, never
    left half written) and returns its counts: the nodes and links the page
    shows at first, and the links the memory holds. The page is readable by
    its owner only, as an export is: it holds the memory's text. A
    destination that could damage the memory (its own file or a companion of
    it, another database's companion name) is refused with ValueError before
    anything is read."""
    memory.check_output_path(out_path)
    data = page_data(memory, max_links)
    page = render_page(data, title)
    temporary = f"{out_path}.{os.urandom(4).hex()}.tmp"
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(page)
        os.replace(temporary, out_path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    return {
        "nodes": len(data["nodes"]),
        "links_shown": len(data["links"]),
        "links_total": data["status"]["link_count"],
    }

