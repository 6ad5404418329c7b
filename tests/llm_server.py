"""A real OpenAI-compatible server for the provider tests: llama.cpp's, from
the llama-cpp-python[server] package, serving a tiny model made here.

The model is a two-layer llama with random weights over a vocabulary of
single characters and bytes: it says nothing of sense, but a server that
constrains its output by a JSON schema makes whatever it samples valid JSON
of that schema, which is all the tests need. It is written with the `gguf`
package once, and kept under ~/.cache/tarnu.

Left wholly random, such a model writes strings thousands of characters long
(a closing quote is one token in hundreds) of random bytes. So every token
embedding carries one constant component, which the output layer turns into
a fixed preference per token (BIAS): the marks that close strings and lists
and open objects come up often, bytes and whitespace rarely, and an answer
is a few short items. The preferences stay within what the server's default
sampling (temperature 0.8, min_p 0.05) keeps among the candidates.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np

# Changing the model changes this name, so a cached file of another shape
# is never read.
MODEL_NAME = "tarnu-tiny-llama-v3.gguf"
EMBEDDING = 64
HEADS = 4
LAYERS = 2
FEED_FORWARD = 128
CONTEXT = 8192
# Each token's preference, added to its random logit (0 for the rest).
BIAS = {"{": 2.0, "]": 0.6, '"': 0.8, ",": 0.5, "\u2581": -1.0, "<0x0A>": -1.0, "<0x09>": -1.0}
BYTE_BIAS = -5.0


def vocabulary() -> tuple[list[str], list[int]]:
    """SentencePiece-style tokens: the three specials, the 256 bytes (so any
    text has tokens), then the word boundary mark and printable ASCII."""
    from gguf import TokenType

    tokens = ["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)]
    types = [TokenType.UNKNOWN, TokenType.CONTROL, TokenType.CONTROL] + [TokenType.BYTE] * 256
    characters = ["\u2581"] + [chr(c) for c in range(0x21, 0x7F)]
    return tokens + characters, [int(t) for t in types] + [int(TokenType.NORMAL)] * len(characters)


def make_model(path: Path) -> None:
    import gguf

    rng = np.random.default_rng(20261214)
    tokens, types = vocabulary()
    head = EMBEDDING // HEADS
    partial = path.with_suffix(".partial")
    writer = gguf.GGUFWriter(str(partial), "llama")
    writer.add_name("tarnu tiny test model")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(head)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(len(tokens))
    # Mean pooling: one vector per text when the server embeds.
    writer.add_pooling_type(gguf.PoolingType.MEAN)
    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores([0.0] * len(tokens))
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)

    def weights(*shape: int) -> np.ndarray:
        return rng.normal(0.0, 0.02, shape).astype(np.float32)

    # numpy shapes are (rows, columns): ggml's dimensions reversed.
    embedding = weights(len(tokens), EMBEDDING)
    embedding[:, 0] = 1.0  # the constant component, about 8 once normalised
    output = weights(len(tokens), EMBEDDING)
    output[:, 0] = [(BYTE_BIAS if token.startswith("<0x") else 0.0) for token in tokens]
    for token, bias in BIAS.items():
        output[tokens.index(token), 0] = bias
    output[:, 0] /= 8.0
    writer.add_tensor("token_embd.weight", embedding)
    writer.add_tensor("output_norm.weight", np.ones(EMBEDDING, np.float32))
    writer.add_tensor("output.weight", output)
    for layer in range(LAYERS):
        block = f"blk.{layer}"
        writer.add_tensor(f"{block}.attn_norm.weight", np.ones(EMBEDDING, np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{block}.{name}.weight", weights(EMBEDDING, EMBEDDING))
        writer.add_tensor(f"{block}.ffn_norm.weight", np.ones(EMBEDDING, np.float32))
        writer.add_tensor(f"{block}.ffn_gate.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(f"{block}.ffn_up.weight", weights(FEED_FORWARD, EMBEDDING))
        writer.add_tensor(f"{block}.ffn_down.weight", weights(EMBEDDING, FEED_FORWARD))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    partial.replace(path)


def model_path() -> Path:
    """The tiny model, made on first use."""
    cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "tarnu"
    cache.mkdir(parents=True, exist_ok=True)
    path = cache / MODEL_NAME
    if not path.exists():
        make_model(path)
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class LlamaServer:
    """`python -m llama_cpp.server` on a free loopback port, serving the tiny
    model under the name "tiny" (chat, or embeddings with `embedding`)."""

    def __init__(self, log: Path, *, embedding: bool = False) -> None:
        self.port = free_port()
        self.base_url = f"http://127.0.0.1:{self.port}/v1"
        command = [sys.executable, "-m", "llama_cpp.server", "--model", str(model_path()),
                   "--model_alias", "tiny", "--host", "127.0.0.1", "--port", str(self.port),
                   "--n_ctx", str(CONTEXT), "--n_threads", "1", "--seed", "7", "--verbose", "False"]
        if embedding:
            command += ["--embedding", "True"]
        self.log = log
        with open(log, "wb") as out:
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        self._wait_ready()

    def _wait_ready(self, seconds: float = 60.0) -> None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"llama.cpp server exited:\n{self.log.read_text(errors='replace')[-3000:]}")
            try:
                with urllib.request.urlopen(f"{self.base_url}/models", timeout=2) as answer:
                    if answer.status == 200:
                        return
            except OSError:
                time.sleep(0.2)
        self.stop()
        raise RuntimeError(f"llama.cpp server did not start:\n{self.log.read_text(errors='replace')[-3000:]}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
