"""Tools that ship beside the tarnu engine: the ``tarnu`` command line, the MCP
server, the graph page and conversation import (``ingest``). The engine
itself (``import tarnu``) never imports this package, and nothing here is
needed to use it."""

from tarnu_tools.conversations import IngestReport, ingest

__all__ = ["IngestReport", "__version__", "ingest"]

__version__ = "0.1.0"
