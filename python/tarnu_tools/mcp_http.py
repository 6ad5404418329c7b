"""MCP over Streamable HTTP (``tarnu mcp PATH --http HOST:PORT``): where to
listen, the bearer token, and the gate that checks it on every request.

The token comes from ``--token-file`` or ``TARNU_MCP_TOKEN``, never from a
command-line value (the process list shows those to every user), and is
never printed or logged. Every request must carry it as
``Authorization: Bearer TOKEN``; one that does not is answered 401 before it
reaches the MCP transport, so it touches neither a session nor the memory.
A server without a token is refused at start, on loopback too: any user of
the machine can reach a loopback port.
"""

from __future__ import annotations

import hmac
import ipaddress
import os
import socket
from typing import Any, Awaitable, Callable, MutableMapping, Optional

from tarnu_tools.errors import ToolError
from tarnu_tools.memory_open import read_secret_file

__all__ = ["TOKEN_ENV", "BearerGate", "Address", "bind", "parse_address", "read_token"]

TOKEN_ENV = "TARNU_MCP_TOKEN"
PATH = "/mcp"

_Scope = MutableMapping[str, Any]
_Message = MutableMapping[str, Any]
_Receive = Callable[[], Awaitable[_Message]]
_Send = Callable[[_Message], Awaitable[None]]
_App = Callable[[_Scope, _Receive, _Send], Awaitable[None]]


class Address:
    """A host and port to listen on, as ``HOST:PORT`` gives them (an IPv6
    host in brackets: ``[::1]:8080``)."""

    def __init__(self, host: str, port: int) -> None:
        self.host = host
        self.port = port

    @property
    def loopback(self) -> bool:
        """Whether only this machine can reach the address. A host name other
        than localhost may resolve anywhere, so it does not count."""
        if self.host == "localhost":
            return True
        try:
            return ipaddress.ip_address(self.host).is_loopback
        except ValueError:
            return False

    def url(self, port: int) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{port}{PATH}"


def parse_address(text: str) -> Address:
    """The Address `text` names; ValueError saying what is wrong otherwise."""
    host, colon, port_text = text.rpartition(":")
    if not colon or not host:
        raise ValueError(f"{text!r}: expected HOST:PORT, such as 127.0.0.1:8765")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ValueError(f"{text!r}: put an IPv6 address in brackets, such as [::1]:8765")
    if not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ValueError(f"{text!r}: the port must be a number from 0 to 65535")
    return Address(host, int(port_text))


def _valid_token(token: str) -> bool:
    # What an Authorization header can carry as one word: visible ASCII.
    return bool(token) and all("!" <= c <= "~" for c in token)


def read_token(token_file: Optional[str]) -> Optional[str]:
    """The token from `token_file` (its text without one trailing newline),
    else from TARNU_MCP_TOKEN, else None. A ToolError for a file that cannot
    be read or a token that is no single word of visible ASCII; the message
    never shows the token."""
    if token_file is not None:
        token = read_secret_file(token_file, "token")
        where = f"token file {token_file}"
    else:
        found = os.environ.get(TOKEN_ENV)
        if not found:
            return None
        token, where = found, TOKEN_ENV
    if not _valid_token(token):
        raise ToolError(f"{where}: the token must be one word of visible ASCII characters, no spaces")
    return token


class BearerGate:
    """ASGI middleware: passes on only the requests that carry the token."""

    def __init__(self, app: _App, token: str) -> None:
        self._app = app
        self._expected = token.encode("ascii")

    def _authorized(self, scope: _Scope) -> bool:
        for name, value in scope.get("headers", ()):
            if name.lower() == b"authorization":
                scheme, _, given = bytes(value).partition(b" ")
                # compare_digest takes the same time wherever the tokens differ.
                return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), self._expected)
        return False

    async def __call__(self, scope: _Scope, receive: _Receive, send: _Send) -> None:
        if scope["type"] == "lifespan" or (scope["type"] == "http" and self._authorized(scope)):
            await self._app(scope, receive, send)
            return
        if scope["type"] != "http":  # nothing else is served
            return
        body = b'{"error": "unauthorized: give the token as Authorization: Bearer TOKEN"}'
        await send({
            "type": "http.response.start",
            "status": 401,
            "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                        (b"www-authenticate", b'Bearer realm="tarnu"')],
        })
        await send({"type": "http.response.body", "body": body})


def bind(address: Address) -> socket.socket:
    """A listening socket at `address` (port 0: a free port the system picks);
    OSError when the address cannot be bound."""
    family, kind, proto, _, where = socket.getaddrinfo(
        address.host, address.port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
    )[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(where)
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock
