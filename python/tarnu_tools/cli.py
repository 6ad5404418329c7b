"""The ``tarnu`` command line."""

from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from tarnu_tools.memory_open import ToolError


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tarnu", description="Inspect and operate a tarnu memory.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    mcp = commands.add_parser("mcp", help="serve a memory to an MCP host over stdio")
    mcp.add_argument("path", help="the memory file")
    mcp.add_argument("--key-file", help="a file holding the passphrase of an encrypted memory")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "mcp":
        # Imported here: the SDK is an optional extra and needs Python 3.10+.
        try:
            from tarnu_tools.mcp_server import serve
        except ImportError as e:
            print(f"tarnu mcp: needs the MCP SDK (pip install 'tarnu[mcp]', Python 3.10+): {e}", file=sys.stderr)
            return 1
        try:
            return serve(args.path, args.key_file)
        except ToolError as e:
            print(f"tarnu: {e}", file=sys.stderr)
            return 1
    print(f"tarnu: {args.command} is not built yet", file=sys.stderr)
    return 1
