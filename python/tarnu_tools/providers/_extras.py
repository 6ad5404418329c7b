"""The optional packages the providers run on, imported only when a provider
is made: `import tarnu_tools` needs none of them."""

from __future__ import annotations

import importlib
from typing import Any


def require(module: str, extra: str) -> Any:
    """The module `module`, or an ImportError that says which extra of tarnu
    installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"this provider needs the {module!r} package: pip install 'tarnu[{extra}]'",
                          name=module) from error
