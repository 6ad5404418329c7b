"""A picture of a memory: one self-contained HTML page of its association graph.

The page shows the strongest links of the graph with the nodes they join:
turns, knowledge, preferences and categories, each kind in its own shape and
colour, each link type in its own colour, wider for a stronger link, and the
knowledge of a category drawn inside a box named after it. A slider in the
page keeps only the strongest N of the links it holds; hovering over or
clicking a node shows its text.

Everything the page needs is inside it: the memory's data as JSON and the
graph library, Cytoscape.js, inlined from the copy the build put beside this
module. Opening it needs no network.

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

from tarnu_tools.memory_open import ToolError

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
            f"the graph page's library (tarnu_tools/assets/{name}) is missing: "
            "rebuild tarnu (cmake --build build) or reinstall its wheel"
        ) from None


def _cut(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - 1] + "\u2026"


class _NodeReader:
    """Reads the nodes the shown links touch, through the memory's public
    methods: the lists of knowledge, preferences and categories once, each
    turn by its id."""

    def __init__(self, memory: tarnu.Tarnu, status: tarnu.PyMemoryStatus):
        self.memory = memory
        # knowledge() lists the current nodes; a node another superseded is
        # read by node_content below.
        limit = max(status.semantic_node_count, 1)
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
                node.update(role=episode.role, session=episode.session_id, time=episode.timestamp)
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
            found = self.preferences.get(node_id)
            if found is not None:
                text = found.preference
                node.update(domain=found.domain, confidence=round(found.confidence, 3))
        elif kind == "category":
            found = self.categories.get(node_id)
            if found is not None:
                text = found.label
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
    counts."""
    if isinstance(max_links, bool) or not isinstance(max_links, int):
        raise TypeError(f"max_links must be an int, not {type(max_links).__name__}")
    if max_links < 0:
        raise ValueError("max_links must be at least 0")
    status = memory.status()
    links = memory.links(limit=min(max_links, 2**32 - 1))
    reader = _NodeReader(memory, status)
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
        "status": {
            "episodes": status.episode_count,
            "knowledge": status.semantic_node_count,
            "preferences": status.preference_count,
            "impressions": status.impression_count,
            "categories": status.category_count,
            "links": status.link_count,
        },
    }


def _json_for_script(data: Any) -> str:
    """`data` as JSON that can sit inside a script element: no character of
    it can close the element, open a comment or start a character reference,
    and U+2028/U+2029 are escaped too (ensure_ascii)."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _inline_script(source: str, name: str) -> str:
    # The library is a pinned, verified file; a closing tag inside it would
    # end the script element early, so it is refused rather than mangled.
    if "</script" in source.lower() or "<!--" in source:
        raise ToolError(f"tarnu_tools/assets/{name} cannot be inlined: it holds a closing script tag or a comment")
    return source


def render_page(data: Dict[str, Any], title: str = "tarnu memory") -> str:
    """The page for `data` (see page_data), as HTML text."""
    library = _inline_script(_asset(LIBRARY), LIBRARY)
    parts = {
        "TITLE": html.escape(title),
        "LICENSE": html.escape(_asset(LIBRARY_LICENSE)),
        "STYLE": _STYLE,
        "DATA": _json_for_script(data),
        "LIBRARY": library,
        "SCRIPT": _SCRIPT,
    }
    # One pass over the template: a part's own text (the memory's data
    # above all) is never searched for placeholders.
    return re.sub(r"@(TITLE|LICENSE|STYLE|DATA|LIBRARY|SCRIPT)@", lambda m: parts[m.group(1)], _PAGE)


def write_page(memory: tarnu.Tarnu, out_path: str, max_links: int = 500, *,
               title: str = "tarnu memory") -> Dict[str, int]:
    """Writes the graph page of `memory` to `out_path` (replaced whole, never
    left half written) and returns its counts: the nodes and links the page
    shows at first, and the links the memory holds. A destination that could
    damage the memory (its own file or a companion of it, another database's
    companion name) is refused with ValueError before anything is read."""
    memory.check_output_path(out_path)
    data = page_data(memory, max_links)
    page = render_page(data, title)
    temporary = f"{out_path}.{os.urandom(4).hex()}.tmp"
    try:
        # Created the way open() creates a file, so the umask decides its mode.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(page)
        os.replace(temporary, out_path)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    return {"nodes": len(data["nodes"]), "links_shown": len(data["links"]), "links_total": data["status"]["links"]}


_STYLE = """
:root { --ink: #1d2733; --muted: #5b6875; --line: #d8dee6; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; font: 14px/1.4 system-ui, sans-serif; color: var(--ink); background: #fbfcfd; }
body { display: grid; grid-template-rows: auto 1fr; grid-template-columns: 1fr 320px; }
header { grid-column: 1 / 3; display: flex; flex-wrap: wrap; gap: 6px 20px; align-items: center;
         padding: 8px 14px; border-bottom: 1px solid var(--line); background: #fff; }
header h1 { font-size: 16px; margin: 0; }
header .counts { color: var(--muted); }
header label { display: flex; align-items: center; gap: 8px; }
#graph { min-height: 0; min-width: 0; }
aside { border-left: 1px solid var(--line); background: #fff; padding: 10px 14px; overflow: auto; }
aside h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); margin: 14px 0 6px; }
#details-text { white-space: pre-wrap; overflow-wrap: anywhere; margin: 6px 0 0; }
#details-meta { color: var(--muted); font-size: 12px; }
.legend { list-style: none; padding: 0; margin: 0; }
.legend li { display: flex; align-items: center; gap: 8px; margin: 3px 0; }
.swatch { width: 14px; height: 14px; flex: none; border: 1px solid #0002; }
.swatch.line { height: 4px; border: 0; }
#page-errors { color: #a40000; white-space: pre-wrap; }
.note { color: var(--muted); font-size: 12px; margin: 6px 0; }
footer { color: var(--muted); font-size: 12px; margin-top: 18px; }
footer pre { white-space: pre-wrap; font-size: 11px; }
"""

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:">
<title>@TITLE@</title>
<style>@STYLE@</style>
<script>
// Failures are recorded in the page itself, where a reader (or a test) sees
// them: every uncaught error and every console.error call.
window.pageErrors = [];
function recordPageError(message) {
  window.pageErrors.push(String(message));
  var box = document.getElementById("page-errors");
  if (box) {
    box.textContent = window.pageErrors.join("\\n");
    box.setAttribute("data-count", String(window.pageErrors.length));
  }
}
window.addEventListener("error", function (e) { recordPageError(e.message); });
window.addEventListener("unhandledrejection", function (e) { recordPageError(e.reason); });
(function () {
  var original = console.error;
  console.error = function () {
    recordPageError(Array.prototype.join.call(arguments, " "));
    return original.apply(console, arguments);
  };
})();
</script>
</head>
<body data-state="loading">
<header>
  <h1>@TITLE@</h1>
  <span class="counts">showing <span id="node-count">0</span> nodes and <span id="link-count">0</span>
    of <span id="link-total">0</span> links, <span id="group-count">0</span> categories</span>
  <label>strongest links <input id="cutoff" type="range" min="0" max="0" value="0"> <output id="cutoff-value">0</output></label>
  <span class="counts" id="memory-counts"></span>
</header>
<div id="graph"></div>
<aside>
  <h2>Node</h2>
  <div id="details"><div id="details-meta">Hover over or click a node to read it.</div><p id="details-text"></p></div>
  <h2>Nodes</h2><ul class="legend" id="legend-nodes"></ul>
  <h2>Links</h2><ul class="legend" id="legend-links"></ul>
  <p class="note">The wider the line, the stronger the link; arrows point from source to target.</p>
  <div id="page-errors" data-count="0"></div>
  <footer><details><summary>Drawn with Cytoscape.js 3.35.1, under the MIT licence</summary>
    <pre id="library-license">@LICENSE@</pre></details></footer>
</aside>
<script type="application/json" id="memory-data">@DATA@</script>
<script>@LIBRARY@</script>
<script>@SCRIPT@</script>
</body>
</html>
"""

_SCRIPT = r"""
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("memory-data").textContent);
  var KINDS = {
    episode: { name: "turn", color: "#4e79a7", shape: "ellipse" },
    semantic: { name: "knowledge", color: "#59a14f", shape: "round-rectangle" },
    preference: { name: "preference", color: "#f28e2b", shape: "diamond" },
    category: { name: "category", color: "#b07aa1", shape: "hexagon" }
  };
  var LINKS = {
    temporal: "#9aa5b1", topical: "#edc948", entity: "#76b7b2", causal: "#e15759",
    co_retrieval: "#4e79a7", member_of: "#b07aa1", supersedes: "#ff9da7"
  };
  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }
  function set(id, text) { document.getElementById(id).textContent = String(text); }

  // Legends: only the kinds and types this memory has.
  var kindsSeen = {}, typesSeen = {};
  data.nodes.forEach(function (n) { kindsSeen[n.kind] = true; });
  data.links.forEach(function (l) { typesSeen[l.type] = true; });
  Object.keys(KINDS).forEach(function (k) {
    if (!kindsSeen[k]) return;
    var li = el("li"), s = el("span", undefined, "swatch");
    s.style.background = KINDS[k].color;
    s.style.borderRadius = k === "episode" ? "50%" : "3px";
    li.appendChild(s); li.appendChild(el("span", KINDS[k].name));
    document.getElementById("legend-nodes").appendChild(li);
  });
  if (data.groups.length) {
    var li = el("li"), s = el("span", undefined, "swatch");
    s.style.background = "#f3eef6"; s.style.borderColor = "#b07aa1";
    li.appendChild(s); li.appendChild(el("span", "category group (its knowledge inside)"));
    document.getElementById("legend-nodes").appendChild(li);
  }
  Object.keys(typesSeen).sort().forEach(function (t) {
    var li = el("li"), s = el("span", undefined, "swatch line");
    s.style.background = LINKS[t] || "#888";
    li.appendChild(s); li.appendChild(el("span", t.replace("_", "-")));
    document.getElementById("legend-links").appendChild(li);
  });
  var st = data.status;
  set("memory-counts", "memory: " + st.episodes + " turns, " + st.knowledge + " knowledge, " +
      st.preferences + " preferences, " + st.impressions + " impressions, " + st.categories + " categories");
  set("link-total", st.links);

  // The elements. A category group is a compound node "group:N"; knowledge
  // of the category, and the category's own node, sit inside it.
  var byId = {};
  data.nodes.forEach(function (n) { byId[n.id] = n; });
  var groupParent = {};
  data.groups.forEach(function (g) { groupParent[g.id] = g.parent; });
  var groupElements = data.groups.map(function (g) {
    var d = { id: "group:" + g.id, label: g.label, isGroup: true, group: g.id };
    if (g.parent !== null) d.parent = "group:" + g.parent;
    return { group: "nodes", data: d };
  });
  var nodeElements = data.nodes.map(function (n) {
    var d = { id: n.id, label: n.label, kind: n.kind };
    if (n.category !== undefined) d.parent = "group:" + n.category;
    return { group: "nodes", data: d };
  });
  var edgeElements = data.links.map(function (l, rank) {
    return { group: "edges", data: { id: "link:" + l.id, source: l.source, target: l.target,
                                       type: l.type, weight: l.weight, rank: rank } };
  });

  var style = [
    { selector: "node", style: { "label": "data(label)", "font-size": 9, "color": "#1d2733",
        "text-valign": "bottom", "text-margin-y": 3, "text-wrap": "ellipsis", "text-max-width": 110,
        "min-zoomed-font-size": 6,
        "width": 16, "height": 16, "border-width": 1, "border-color": "#fff" } },
    { selector: "node[?isGroup]", style: { "shape": "round-rectangle", "background-color": "#f3eef6",
        "background-opacity": 0.7, "border-color": "#b07aa1", "border-width": 1, "label": "data(label)",
        "text-valign": "top", "text-halign": "center", "font-size": 11, "font-weight": "bold",
        "color": "#6d4a66", "padding": 10 } },
    { selector: "node.selected", style: { "border-color": "#111", "border-width": 3 } },
    { selector: "edge", style: { "curve-style": "bezier", "target-arrow-shape": "triangle",
        "arrow-scale": 0.6, "opacity": 0.8,
        "width": "mapData(weight, 0, 1, 0.6, 7)" } }
  ];
  Object.keys(KINDS).forEach(function (k) {
    style.push({ selector: 'node[kind = "' + k + '"]',
                 style: { "background-color": KINDS[k].color, "shape": KINDS[k].shape } });
  });
  Object.keys(LINKS).forEach(function (t) {
    style.push({ selector: 'edge[type = "' + t + '"]',
                 style: { "line-color": LINKS[t], "target-arrow-color": LINKS[t] } });
  });

  var cy = cytoscape({ container: document.getElementById("graph"), elements: [], style: style,
                       minZoom: 0.02, maxZoom: 4 });

  function show(node) {
    var n = byId[node.id()];
    var meta = [];
    if (n) {
      meta.push(KINDS[n.kind] ? KINDS[n.kind].name : n.kind, n.kind + " " + n.node_id);
      if (n.role) meta.push(n.role);
      if (n.session !== undefined) meta.push("session " + n.session);
      if (n.time !== undefined) {
        var when = new Date(n.time * 1000);
        meta.push(isNaN(when.getTime()) ? "time " + n.time : when.toISOString().replace(".000Z", "Z"));
      }
      if (n.type) meta.push(n.type);
      if (n.domain) meta.push("domain " + n.domain);
      if (n.confidence !== undefined) meta.push("confidence " + n.confidence);
      if (n.superseded) meta.push("superseded (label only)");
      if (n.missing) meta.push("no longer stored");
      set("details-meta", meta.join(" \u00b7 "));
      set("details-text", n.text);
    } else {
      var g = node.data();
      set("details-meta", "category group " + g.group);
      set("details-text", g.label);
    }
    cy.nodes(".selected").removeClass("selected");
    node.addClass("selected");
  }
  cy.on("mouseover tap", "node", function (e) { show(e.target); });

  // The cut-off: the strongest `count` links (they are listed strongest
  // first) and the nodes they join, inside the groups those nodes are in.
  function apply(count) {
    var edges = edgeElements.slice(0, count);
    var keep = {};
    edges.forEach(function (e) { keep[e.data.source] = true; keep[e.data.target] = true; });
    var nodes = nodeElements.filter(function (n) { return keep[n.data.id]; });
    var groupsKept = {};
    nodes.forEach(function (n) {
      var g = byId[n.data.id].category;
      while (g !== undefined && g !== null && !groupsKept[g]) { groupsKept[g] = true; g = groupParent[g]; }
    });
    var groups = groupElements.filter(function (g) { return groupsKept[g.data.group]; });
    cy.batch(function () {
      cy.elements().remove();
      cy.add(groups.concat(nodes, edges));
    });
    var placed = forceLayout(nodes, edges);
    cy.layout({ name: "preset", fit: true, padding: 24,
                positions: function (node) { return placed[node.id()]; } }).run();
    // A small graph is not blown up to fill the window.
    if (cy.zoom() > 1.5) { cy.zoom(1.5); cy.center(); }
    set("node-count", nodes.length);
    set("link-count", edges.length);
    set("group-count", groups.length);
    set("cutoff-value", count);
  }

  // A force-directed layout over typed arrays: linked nodes attract, nearby
  // nodes repel (through a grid of cells, so each step costs about one pass
  // over the nodes however many there are), knowledge is drawn towards the
  // middle of its category, and a weak pull keeps apart pieces together.
  // The library's own force layout takes minutes at a few hundred nodes;
  // this one a fraction of a second at thousands. Seeded, so the same data
  // gives the same picture.
  function forceLayout(nodes, edges) {
    var n = nodes.length, index = {}, i, k;
    nodes.forEach(function (node, i) { index[node.data.id] = i; });
    var x = new Float64Array(n), y = new Float64Array(n), dx = new Float64Array(n), dy = new Float64Array(n);
    var L = 45, seed = 7;
    function random() { seed = (seed * 16807) % 2147483647; return seed / 2147483647; }
    var radius = L * Math.sqrt(n + 1);
    for (i = 0; i < n; i++) {
      var a = random() * 2 * Math.PI, r = radius * Math.sqrt(random());
      x[i] = r * Math.cos(a); y[i] = r * Math.sin(a);
    }
    var es = [], ew = [];
    edges.forEach(function (e) {
      var s = index[e.data.source], t = index[e.data.target];
      if (s !== undefined && t !== undefined && s !== t) { es.push(s, t); ew.push(0.5 + e.data.weight); }
    });
    // Each node's categories, innermost first, as indices into the groups
    // drawn. A group keeps its members (those of the groups inside it too)
    // together and keeps every other node out of the circle they fill.
    var groupIds = {}, groupCount = 0, chains = [];
    nodes.forEach(function (node) {
      var chain = [], g = byId[node.data.id].category;
      while (g !== undefined && g !== null && chain.length < 64) {
        if (groupIds[g] === undefined) groupIds[g] = groupCount++;
        chain.push(groupIds[g]);
        g = groupParent[g];
      }
      chains.push(chain);
    });
    var gx = new Float64Array(groupCount), gy = new Float64Array(groupCount), gn = new Float64Array(groupCount);
    var mark = new Int32Array(groupCount).fill(-1);
    var px = new Float64Array(groupCount), py = new Float64Array(groupCount), related = [];
    Object.keys(groupIds).forEach(function (id) {
      var ancestors = [], g = groupParent[id];
      while (g !== undefined && g !== null && ancestors.length < 64) {
        if (groupIds[g] !== undefined) ancestors.push(groupIds[g]);
        g = groupParent[g];
      }
      related[groupIds[id]] = ancestors;
    });
    var exclusion = groupCount * n <= 4000000;
    var cell = 2 * L, steps = 300;
    for (var step = 0; step < steps; step++) {
      dx.fill(0); dy.fill(0);
      var grid = new Map();
      for (i = 0; i < n; i++) {
        var key = Math.floor(x[i] / cell) * 65536 + Math.floor(y[i] / cell);
        var list = grid.get(key);
        if (list) list.push(i); else grid.set(key, [i]);
      }
      for (i = 0; i < n; i++) {
        var cx = Math.floor(x[i] / cell), cyy = Math.floor(y[i] / cell);
        for (var ox = -1; ox <= 1; ox++) for (var oy = -1; oy <= 1; oy++) {
          var near = grid.get((cx + ox) * 65536 + cyy + oy);
          if (!near) continue;
          for (k = 0; k < near.length; k++) {
            var j = near[k];
            if (j <= i) continue;
            var ddx = x[i] - x[j], ddy = y[i] - y[j], d2 = ddx * ddx + ddy * ddy;
            if (d2 > cell * cell) continue;
            if (d2 < 0.01) { ddx = random() - 0.5; ddy = random() - 0.5; d2 = 0.5; }
            var f = L * L / d2;
            dx[i] += ddx * f; dy[i] += ddy * f; dx[j] -= ddx * f; dy[j] -= ddy * f;
          }
        }
      }
      for (k = 0; k < es.length; k += 2) {
        var s = es[k], t = es[k + 1];
        var ex = x[t] - x[s], ey = y[t] - y[s], d = Math.sqrt(ex * ex + ey * ey) + 0.01;
        var pull = d * ew[k / 2] / L;
        dx[s] += ex * pull / d * 0.5; dy[s] += ey * pull / d * 0.5;
        dx[t] -= ex * pull / d * 0.5; dy[t] -= ey * pull / d * 0.5;
      }
      if (groupCount) {
        gx.fill(0); gy.fill(0); gn.fill(0);
        for (i = 0; i < n; i++) for (k = 0; k < chains[i].length; k++) {
          gx[chains[i][k]] += x[i]; gy[chains[i][k]] += y[i]; gn[chains[i][k]]++;
        }
        for (var g = 0; g < groupCount; g++) { gx[g] /= gn[g]; gy[g] /= gn[g]; }
        // Two groups neither of which holds the other move apart, whole,
        // until their circles no longer overlap.
        px.fill(0); py.fill(0);
        if (groupCount <= 300) for (g = 0; g < groupCount; g++) for (var h = g + 1; h < groupCount; h++) {
          if (related[g].indexOf(h) >= 0 || related[h].indexOf(g) >= 0) continue;
          var hx = gx[g] - gx[h], hy = gy[g] - gy[h], hd = Math.sqrt(hx * hx + hy * hy) + 0.01;
          var overlap = L * (Math.sqrt(gn[g]) + Math.sqrt(gn[h]) + 2) - hd;
          if (overlap <= 0) continue;
          px[g] += hx / hd * overlap * 0.25; py[g] += hy / hd * overlap * 0.25;
          px[h] -= hx / hd * overlap * 0.25; py[h] -= hy / hd * overlap * 0.25;
        }
        for (i = 0; i < n; i++) {
          // The innermost category pulls hardest, the outer ones less.
          for (k = 0; k < chains[i].length; k++) {
            var share = k === 0 ? 0.3 : 0.1, c = chains[i][k];
            dx[i] += (gx[c] - x[i]) * share + px[c]; dy[i] += (gy[c] - y[i]) * share + py[c];
            mark[c] = i;
          }
          if (!exclusion) continue;
          for (g = 0; g < groupCount; g++) {
            if (mark[g] === i) continue;
            var reach = L * (1.3 * Math.sqrt(gn[g]) + 1.5), ox2 = x[i] - gx[g], oy2 = y[i] - gy[g];
            var od = Math.sqrt(ox2 * ox2 + oy2 * oy2) + 0.01;
            if (od < reach) { dx[i] += ox2 / od * (reach - od); dy[i] += oy2 / od * (reach - od); }
          }
        }
      }
      var temperature = L * 2 * (1 - step / steps) + 1;
      for (i = 0; i < n; i++) {
        dx[i] -= x[i] * 0.01; dy[i] -= y[i] * 0.01;
        var len = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
        if (len > temperature) { dx[i] *= temperature / len; dy[i] *= temperature / len; }
        x[i] += dx[i]; y[i] += dy[i];
      }
    }
    var out = {};
    nodes.forEach(function (node, i) { out[node.data.id] = { x: x[i], y: y[i] }; });
    return out;
  }

  var slider = document.getElementById("cutoff");
  slider.max = String(edgeElements.length);
  var initial = edgeElements.length;
  // "#links=N" in the address opens the page at another cut-off.
  var asked = /(?:^#|&)links=(\d+)/.exec(location.hash);
  if (asked) initial = Math.min(edgeElements.length, parseInt(asked[1], 10));
  slider.value = String(initial);
  // The value follows the slider; the graph is drawn again when it is let go.
  slider.addEventListener("input", function () { set("cutoff-value", slider.value); });
  slider.addEventListener("change", function () { apply(parseInt(slider.value, 10)); });
  var started = performance.now();
  apply(initial);
  document.body.setAttribute("data-drawn-ms", String(Math.round(performance.now() - started)));
  // "#node=episode:12" opens the page with that node's text shown.
  var chosen = /(?:^#|&)node=([a-z]+:\d+)/.exec(location.hash);
  if (chosen && cy.getElementById(chosen[1]).nonempty()) show(cy.getElementById(chosen[1]));
  document.body.setAttribute("data-state", "ready");
})();
"""
