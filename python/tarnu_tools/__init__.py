"""Tools that ship beside the tarnu engine: the ``tarnu`` command line, the MCP
server and the graph page. The engine itself (``import tarnu``) never imports
this package, and nothing here is needed to use it."""

__all__ = ["__version__"]

__version__ = "0.1.0"
