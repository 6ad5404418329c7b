// The graph page's script: legends, the graph drawn with Cytoscape.js from the
// memory's data (the JSON element "memory-data"), the cut-off slider, and the
// text of a node on hover or click. Loaded after the library, inline.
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
  set("memory-counts", "memory: " + st.episode_count + " turns, " + st.semantic_node_count + " knowledge, " +
      st.preference_count + " preferences, " + st.impression_count + " impressions, " +
      st.category_count + " categories");
  set("link-total", st.link_count);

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
      // `when` is the time as ISO 8601 text, null for a year that text cannot hold.
      if (n.time !== undefined) meta.push(n.when !== null ? n.when : "time " + n.time);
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
