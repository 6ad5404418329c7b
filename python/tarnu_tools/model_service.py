"""One OpenAI-compatible service, reached through the official `openai` SDK
(`pip install 'tarnu[openai]'`), which retries what is worth retrying (a
refused connection, 408, 409, 429 and 5xx answers, honouring Retry-After)
and bounds every request by a timeout.

The key comes from the argument or from OPENAI_API_KEY and goes only into the
SDK's client. Every failure is turned into a ProviderError written here, out
of the SDK's exception, so that what a service echoes back (some quote the
key they refused) never reaches an error message, a log line or a traceback.
"""

from __future__ import annotations

import importlib
import os
from typing import Any, Callable, Optional, TypeVar
from urllib.parse import urlsplit, urlunsplit

from tarnu_tools.errors import ProviderError

T = TypeVar("T")

# The SDK sends a key with every request; a local server (llama.cpp's, vLLM,
# Ollama) reads none, so one that is given no key gets this stand-in.
NO_KEY = "no-key"
# How much of a service's own error text an error quotes.
QUOTED = 200


def require(module: str, extra: str) -> Any:
    """The optional package `module`, imported only when a provider is made
    (`import tarnu_tools` needs none), or an ImportError that says which
    extra of tarnu installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"this provider needs the {module!r} package: pip install 'tarnu[{extra}]'",
                          name=module) from error


def shown_url(url: str) -> str:
    """`url` without any user name or password it carries, for messages."""
    parts = urlsplit(url)
    if parts.username is None and parts.password is None:
        return url
    host = parts.hostname or ""
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    return urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))


class Service:
    """An SDK client and how to report its failures."""

    def __init__(self, base_url: Optional[str], api_key: Optional[str], *, timeout: float,
                 max_retries: int) -> None:
        openai = require("openai", "openai")
        key = api_key if api_key is not None else os.environ.get("OPENAI_API_KEY")
        if not key:
            # The SDK takes a base URL from OPENAI_BASE_URL when given none.
            if base_url is None and not os.environ.get("OPENAI_BASE_URL"):
                raise ProviderError("no API key: set OPENAI_API_KEY or pass api_key "
                                    "(a local server needs none: pass its base_url)")
            key = NO_KEY
        # Kept to take it out of the texts that services send back.
        self._secret = key
        self.timeout = timeout
        options: dict[str, Any] = {"api_key": key, "timeout": timeout, "max_retries": max_retries}
        if base_url is not None:
            options["base_url"] = base_url
        self.client = openai.OpenAI(**options)
        self.where = shown_url(str(self.client.base_url)).rstrip("/")
        self._openai = openai

    def call(self, what: str, request: Callable[[], T]) -> T:
        """What `request` returns, or a ProviderError saying that `what` (an
        action: "extracting knowledge") failed and why."""
        openai = self._openai
        status = None
        try:
            return request()
        except openai.APITimeoutError:
            problem = f"no answer within {self.timeout:g} s"
        except openai.APIConnectionError:
            problem = "could not connect"
        except (openai.AuthenticationError, openai.PermissionDeniedError) as error:
            # Whatever the service says about a key it refused stays unsaid.
            status = error.status_code
            problem = f"the service refused the key (HTTP {status})"
        except openai.APIStatusError as error:
            status = error.status_code
            problem = f"HTTP {status}: {self.quote(error)}"
        except openai.OpenAIError as error:
            problem = f"{type(error).__name__}: {self.quote(error)}"
        except (ValueError, TypeError, OverflowError) as error:
            # The SDK reading a body it cannot make sense of; the error's
            # text may quote the body, so only its kind is told.
            problem = f"an answer that could not be read ({type(error).__name__})"
        # Raised outside the handlers, so the SDK's exception is not its context.
        raise ProviderError(f"{what} at {self.where} failed: {problem}", status)

    def quote(self, error: Exception) -> str:
        """The service's own message in `error`, on one line, short, with the
        key taken out."""
        body = getattr(error, "body", None)
        message: object = getattr(error, "message", str(error))
        if isinstance(body, dict):
            inner = body.get("error")
            message = inner.get("message", message) if isinstance(inner, dict) else body.get("message", message)
        return self.redact(" ".join(str(message).split()))[:QUOTED]

    def redact(self, text: str) -> str:
        return text.replace(self._secret, "[key]") if self._secret != NO_KEY else text
