"""A small OpenAI-compatible HTTP server in a thread, for the answers a real
server will not give on demand: a 429, no answer in time, text that is not
JSON, JSON of the wrong shape, a refused key.

Each POST is handed to `answer(path, body)`, which returns a Reply; every
request is recorded (path, headers, JSON body) for the test to read.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional


@dataclass
class Reply:
    body: Any
    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    # Held back until the server stops or this many seconds pass: a
    # service that does not answer in time.
    stall: float = 0.0


@dataclass
class Request:
    path: str
    headers: dict[str, str]  # by lower-case name
    body: Any


def completion(content: Optional[str], finish_reason: str = "stop") -> Reply:
    """A chat completion whose message is `content`."""
    return Reply({"id": "c1", "object": "chat.completion", "created": 0, "model": "scripted",
                  "choices": [{"index": 0, "finish_reason": finish_reason,
                               "message": {"role": "assistant", "content": content}}]})


def json_completion(value: Any) -> Reply:
    return completion(json.dumps(value))


def embeddings(vectors: list[list[float]], order: Optional[list[int]] = None) -> Reply:
    """An embeddings answer, its rows in `order` (default: as given)."""
    order = list(range(len(vectors))) if order is None else order
    return Reply({"object": "list", "model": "scripted",
                  "data": [{"object": "embedding", "index": i, "embedding": vectors[i]} for i in order]})


def error(status: int, message: str, **headers: str) -> Reply:
    return Reply({"error": {"message": message, "type": "error", "code": None}}, status, headers)


class ScriptedService:
    def __init__(self, answer: Callable[[str, Any], Reply]) -> None:
        self.answer = answer
        self.requests: list[Request] = []
        self.stopping = threading.Event()
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                length = int(self.headers.get("Content-Length", 0))
                body = json.loads(self.rfile.read(length) or b"null")
                service.requests.append(Request(self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                reply = service.answer(self.path, body)
                if reply.stall:
                    service.stopping.wait(reply.stall)
                data = json.dumps(reply.body).encode()
                try:
                    self.send_response(reply.status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    for name, value in reply.headers.items():
                        self.send_header(name, value)
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the client gave up waiting

            def log_message(self, format: str, *args: Any) -> None:
                pass

        # Its request threads are joined when it closes (stop() first wakes
        # any stalled one): none is left to write to stderr while the
        # interpreter shuts down.
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = False
        self.server.block_on_close = True
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def replies(*script: Reply) -> Callable[[str, Any], Reply]:
    """Answers the requests with `script` in order, then fails the test's
    next request loudly (a 500 that names the surprise)."""
    queue = list(script)

    def answer(path: str, body: Any) -> Reply:
        return queue.pop(0) if queue else error(500, f"unexpected request to {path}")

    return answer
