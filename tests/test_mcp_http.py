"""tarnu mcp over Streamable HTTP: the real server process, its token, and
the SDK's own client."""

import json
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

mcp = pytest.importorskip("mcp", reason="the MCP SDK needs Python 3.10+")

import anyio  # noqa: E402  (the SDK brings it)
from mcp import Client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from mcp.shared._httpx_utils import create_mcp_http_client  # noqa: E402

from test_mcp import SANITIZER_ENV  # noqa: E402

TIMEOUT = 60
TOKEN = "test-token-4f2a9c1e"
JSON_HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}


def start(path, *extra, env=None):
    """`tarnu mcp PATH --http 127.0.0.1:0 ...`, and the URL it says it serves."""
    process = subprocess.Popen(
        [sys.executable, "-m", "tarnu_tools", "mcp", path, "--http", "127.0.0.1:0", *extra],
        env={**os.environ, **SANITIZER_ENV, "PYTHONPATH": os.pathsep.join(sys.path), **(env or {})},
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    line = process.stderr.readline()
    found = re.search(r"serving (http://\S+)", line)
    if found is None:
        process.kill()
        pytest.fail(f"the server did not start: {line}{process.communicate(timeout=TIMEOUT)[1]}")
    return process, found.group(1)


def stop(process):
    """Terminates the server; its exit status and everything it printed."""
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=TIMEOUT)
    return process.returncode, out + err


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    where = tmp_path_factory.mktemp("http")
    (where / "token").write_text(TOKEN + "\n")
    process, url = start(str(where / "memory.db"), "--token-file", str(where / "token"))
    yield url
    status, printed = stop(process)
    assert status == 128 + signal.SIGTERM, printed
    # Nothing leaked into the output: no token, no memory dropped on the wrong thread.
    assert TOKEN not in printed and "unsendable" not in printed and "Traceback" not in printed, printed


def post(url, body, headers):
    """(status, body) of a plain HTTP POST."""
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def session(url, token=TOKEN):
    """The SDK's Streamable HTTP client, carrying `token`."""
    http = create_mcp_http_client(headers={"Authorization": f"Bearer {token}"})
    return http, Client(streamable_http_client(url, http_client=http), read_timeout_seconds=TIMEOUT)


async def call(client, tool, **args):
    result = await client.call_tool(tool, args)
    assert not result.is_error, result.content[0].text
    return json.loads(result.content[0].text)


def test_the_sdk_client_calls_the_tools_and_two_clients_share_the_memory(served):
    async def main():
        first_http, first = session(served)
        second_http, second = session(served)
        async with first_http, second_http, first, second:
            assert {t.name for t in (await first.list_tools()).tools} >= {"remember", "recall", "status"}
            seen = {}

            async def talk(client, name):
                for i in range(5):
                    await call(client, "remember", text=f"{name} says hello {i}", session_id=name)
                seen[name] = await call(client, "list_session", session_id=name)

            async with anyio.create_task_group() as both:
                both.start_soon(talk, first, "ann")
                both.start_soon(talk, second, "bob")
            # Each sees what the other stored.
            hits = await call(first, "recall", query="bob hello", session_id="bob", max_results=10)
            return seen, hits, await call(second, "status")

    seen, hits, status = anyio.run(main)
    assert [t["text"] for t in seen["ann"]["turns"]] == [f"ann says hello {i}" for i in range(5)]
    assert len(seen["bob"]["turns"]) == 5 and len(hits["results"]) == 5
    assert status["turns"] >= 10


BAD_REQUESTS = [
    ("no token", {}, INITIALIZE, 401),
    ("wrong token", {"Authorization": "Bearer wrong-token"}, INITIALIZE, 401),
    ("token of another length", {"Authorization": f"Bearer {TOKEN}x"}, INITIALIZE, 401),
    ("token without its scheme", {"Authorization": TOKEN}, INITIALIZE, 401),
    ("another scheme", {"Authorization": f"Basic {TOKEN}"}, INITIALIZE, 401),
    ("not JSON", {"Authorization": f"Bearer {TOKEN}"}, b"{not json", 400),
    ("not a message", {"Authorization": f"Bearer {TOKEN}"}, [1, 2], 400),
    ("empty body", {"Authorization": f"Bearer {TOKEN}"}, b"", 400),
]


@pytest.mark.parametrize("headers, body, status", [case[1:] for case in BAD_REQUESTS],
                         ids=[case[0] for case in BAD_REQUESTS])
def test_a_bad_request_is_answered_and_the_server_goes_on(served, headers, body, status):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    answered, text = post(served, data, {**JSON_HEADERS, **headers})
    assert answered == status, text
    if status == 401:
        assert TOKEN not in text.decode()
    # Still serving.
    assert post(served, json.dumps(INITIALIZE).encode(), {**JSON_HEADERS, "Authorization": f"Bearer {TOKEN}"})[0] == 200


def test_a_call_without_the_token_touches_nothing(served):
    authorized = {**JSON_HEADERS, "Authorization": f"Bearer {TOKEN}"}
    request = urllib.request.Request(served, data=json.dumps(INITIALIZE).encode(), headers=authorized, method="POST")
    with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
        session_id = response.headers["mcp-session-id"]
        response.read()
    initialized = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    with_session = {**authorized, "Mcp-Session-Id": session_id}
    assert post(served, json.dumps(initialized).encode(), with_session)[0] == 202
    remember = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                "params": {"name": "remember", "arguments": {"text": "sneaked in", "session_id": "sneak"}}}
    # A session that exists, reached without the token.
    assert post(served, json.dumps(remember).encode(), {**JSON_HEADERS, "Mcp-Session-Id": session_id})[0] == 401

    # The same request with the token: stored once, by this one.
    assert post(served, json.dumps(remember).encode(), with_session)[0] == 200

    async def main():
        http, client = session(served)
        async with http, client:
            return await call(client, "list_session", session_id="sneak")

    assert [t["text"] for t in anyio.run(main)["turns"]] == ["sneaked in"]


def test_the_token_from_the_environment_is_required_and_never_printed(tmp_path):
    process, url = start(str(tmp_path / "memory.db"), env={"TARNU_MCP_TOKEN": TOKEN})
    try:
        assert post(url, json.dumps(INITIALIZE).encode(), {**JSON_HEADERS, "Authorization": "Bearer nope"})[0] == 401
        assert post(url, json.dumps(INITIALIZE).encode(), {**JSON_HEADERS, "Authorization": f"Bearer {TOKEN}"})[0] == 200
    finally:
        status, printed = stop(process)
    assert status == 128 + signal.SIGTERM and TOKEN not in printed, printed


@pytest.mark.parametrize("address, token_file, env, status, message", [
    ("0.0.0.0:0", None, {}, 2, "without a token"),
    ("192.0.2.1:8000", None, {}, 2, "to the network without a token"),
    ("127.0.0.1:0", None, {"TARNU_MCP_TOKEN": ""}, 2, "without a token"),
    ("127.0.0.1:0", "bad token", {}, 1, "one word of visible ASCII"),
    ("127.0.0.1:0", "\n", {}, 1, "is empty"),
    ("localhost", None, {"TARNU_MCP_TOKEN": TOKEN}, 2, "expected HOST:PORT"),
    ("::1:8000", None, {"TARNU_MCP_TOKEN": TOKEN}, 2, "brackets"),
], ids=["any-address", "network-address", "loopback", "token-with-space", "empty-token-file", "no-port", "bare-ipv6"])
def test_a_server_that_would_be_unsafe_or_unclear_is_refused_at_start(tmp_path, address, token_file, env, status,
                                                                      message):
    extra = []
    if token_file is not None:
        (tmp_path / "token").write_text(token_file)
        extra = ["--token-file", str(tmp_path / "token")]
    env = {k: v for k, v in os.environ.items() if k != "TARNU_MCP_TOKEN"} | env
    done = subprocess.run(
        [sys.executable, "-m", "tarnu_tools", "mcp", str(tmp_path / "memory.db"), "--http", address, *extra],
        env={**env, **SANITIZER_ENV, "PYTHONPATH": os.pathsep.join(sys.path)},
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
    )
    assert (done.returncode, message in done.stderr) == (status, True), done.stderr
    assert not (tmp_path / "memory.db").exists()
    if token_file and token_file.strip():
        assert token_file not in done.stderr
