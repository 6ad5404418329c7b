"""What a memory holds, counted once for every tool that reports it: ``tarnu
status``, the MCP server's ``status`` tool and the graph page's header."""

from __future__ import annotations

from typing import Dict, TypedDict

import tarnu


class StatusView(TypedDict):
    """The counts, under the names ``tarnu status --json`` prints (the
    memory's own names for them), in the order the tools show them."""

    episode_count: int
    semantic_node_count: int
    preference_count: int
    impression_count: int
    link_count: int
    embedding_count: int
    category_count: int
    # Stored turns that consolidation has not yet offered to a provider.
    consolidation_backlog: int


# How a person reads each count, in the view's order.
LABELS: Dict[str, str] = {
    "episode_count": "turns",
    "semantic_node_count": "knowledge nodes",
    "preference_count": "preferences",
    "impression_count": "impressions",
    "link_count": "links",
    "embedding_count": "vectors",
    "category_count": "categories",
    "consolidation_backlog": "turns to consolidate",
}


def read_status(memory: tarnu.Tarnu) -> StatusView:
    """The counts of `memory`, read now."""
    counts = memory.status()
    return {
        "episode_count": counts.episode_count,
        "semantic_node_count": counts.semantic_node_count,
        "preference_count": counts.preference_count,
        "impression_count": counts.impression_count,
        "link_count": counts.link_count,
        "embedding_count": counts.embedding_count,
        "category_count": counts.category_count,
        "consolidation_backlog": memory.consolidation_backlog(),
    }


def holds_anything(view: StatusView) -> bool:
    """Whether the memory the view counts holds any row at all."""
    return any(view.values())
