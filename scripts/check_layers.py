#!/usr/bin/env python3
"""Fails when a file of the engine includes a header of a higher layer, or
the binding reaches past the managers into the engine.

The engine's layers, lowest first (a file may include headers of its own
layer and the layers below it):

  base       the connection and its errors, the plain types, the clock, the
             full-text extension, the byte form of vectors, file helpers
             (engine/src/*.hpp other than memory.hpp), text/ and kernel/
  graph      the link table and spreading activation (graph/): a category's
             membership is two links, so the stores build on it
  store      one store per table family (store/)
  copies     the in-memory copies of tables that queries read (copies/)
  processes  retrieval/, lifecycle/ and transfer/, which work over the
             stores and the copies
  memory     the memory object (memory.hpp), owning the connection and the
             copies
  managers   the managers (managers/), the one way in

The binding (binding/src/) may include the managers, the memory object and
the base layer's plain types, errors and provider interfaces, nothing else.

Usage: check_layers.py [ROOT]   (ROOT: the repository, by default the parent
of this script's directory). Prints each offending include; exit 1 if any.
"""

from __future__ import annotations

import pathlib
import re
import sys

LAYERS = ["base", "graph", "store", "copies", "processes", "memory", "managers"]
BY_DIRECTORY = {"text": "base", "kernel": "base", "graph": "graph", "store": "store", "copies": "copies",
                "retrieval": "processes", "lifecycle": "processes", "transfer": "processes",
                "managers": "managers"}
# What the binding may include beyond the managers.
BINDING_ALLOWED = {"engine/src/memory.hpp", "engine/src/error.hpp", "engine/src/types.hpp",
                   "engine/src/provider.hpp", "engine/src/hooks.hpp", "engine/src/embedding_form.hpp",
                   "engine/src/text/unicode.hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"(engine/src/[^"]+)"', re.M)


def layer_of(path: str) -> str:
    """The layer of an engine file, by its path from the repository root."""
    parts = pathlib.PurePosixPath(path).parts[2:]  # below engine/src
    if len(parts) == 1:
        return "memory" if parts[0].startswith("memory.") else "base"
    if parts[0] not in BY_DIRECTORY:
        raise SystemExit(f"check_layers: {path} is in no layer: add its directory to BY_DIRECTORY")
    return BY_DIRECTORY[parts[0]]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for file in sorted((root / "engine" / "src").rglob("*.[ch]pp")):
        source = file.relative_to(root).as_posix()
        rank = LAYERS.index(layer_of(source))
        for target in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if LAYERS.index(layer_of(target)) > rank:
                problems.append(f"{source}: includes {target}, of the {layer_of(target)} layer, "
                                f"above {layer_of(source)}")
    for file in sorted((root / "binding" / "src").rglob("*.[ch]pp")):
        source = file.relative_to(root).as_posix()
        for target in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if not target.startswith("engine/src/managers/") and target not in BINDING_ALLOWED:
                problems.append(f"{source}: includes {target}: the binding reaches the engine through "
                                "the managers")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
