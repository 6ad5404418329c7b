"""The provider options the tools share: ``--embedder`` and ``--llm``.

``--embedder local`` installs tarnu_tools.providers.LocalEmbedder (the e5
model, offline), ``--embedder openai:MODEL`` an OpenAIEmbedder for MODEL at
any OpenAI-compatible endpoint. ``--llm MODEL [--llm-url URL]`` makes a
ChatProvider, the consolidation provider over a chat endpoint. Keys come
from the environment (``OPENAI_API_KEY``), never from an option; the
providers package and the libraries behind it are imported only when an
option asks for them.
"""

from __future__ import annotations

import argparse
import importlib
from typing import Any, Optional

from tarnu_tools.errors import ToolError

__all__ = ["add_embedder_option", "add_llm_options", "check_llm_options", "embedder_spec", "make_chat_provider",
           "make_embedder"]


def embedder_spec(text: str) -> str:
    """`text` if it names an embedder (``local``, ``openai:MODEL``); an
    argparse error otherwise."""
    kind, sep, model = text.partition(":")
    if (kind == "local" and not sep) or (kind == "openai" and model.strip()):
        return text
    raise argparse.ArgumentTypeError(f"not 'local' or 'openai:MODEL': {text!r}")


def add_embedder_option(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--embedder", metavar="local|openai:MODEL", type=embedder_spec,
                        help=f"the embedding model that {what}: the local e5 model (tarnu[local]) or MODEL at an "
                             "OpenAI-compatible endpoint (tarnu[openai]; the key from OPENAI_API_KEY)")


def add_llm_options(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--llm", metavar="MODEL",
                        help=f"the chat model that {what} (tarnu[openai]; the key from OPENAI_API_KEY)")
    parser.add_argument("--llm-url", metavar="URL",
                        help="the OpenAI-compatible endpoint of --llm, such as http://localhost:8080/v1 "
                             "(default: OpenAI's)")


def check_llm_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if getattr(args, "llm_url", None) is not None and getattr(args, "llm", None) is None:
        parser.error("--llm-url names the endpoint of --llm: give --llm MODEL too")


def _providers() -> Any:
    try:
        return importlib.import_module("tarnu_tools.providers")
    except ImportError as e:
        raise ToolError(f"the providers cannot be loaded: {e}") from None


def _made(what: str, make: Any, *args: Any, **kwargs: Any) -> Any:
    try:
        return make(*args, **kwargs)
    except ToolError:
        raise
    except ImportError as e:
        raise ToolError(f"{what} needs a package that is missing: {e}") from None
    except Exception as e:  # reported in one line; the providers keep keys out of their messages
        raise ToolError(f"cannot make {what}: {type(e).__name__}: {e}") from None


def make_embedder(spec: Optional[str]) -> Any:
    """The embedding provider `spec` names, or None for None."""
    if spec is None:
        return None
    kind, _, model = embedder_spec(spec).partition(":")
    providers = _providers()
    if kind == "local":
        return _made("the local embedder", providers.LocalEmbedder)
    return _made(f"the embedder {model}", providers.OpenAIEmbedder, model.strip())


def make_chat_provider(model: Optional[str], url: Optional[str] = None) -> Any:
    """The consolidation provider over the chat model `model`, or None."""
    if model is None:
        return None
    return _made(f"the chat provider {model}", _providers().ChatProvider, model, base_url=url)
