"""Opening a memory for the tools, with its key taken from a safe place.

An encrypted memory's passphrase comes from a key file (``--key-file``), from
the environment variable ``TARNU_KEY``, or from a prompt on the terminal, in
that order. It never comes from a command-line value, which every user of the
machine can read in the process list.
"""

from __future__ import annotations

import getpass
import os
import sys
from typing import Any, Optional

import tarnu

from tarnu_tools.errors import KeyNeeded, NoSuchMemory, NotAMemory, ToolError, WrongKey

__all__ = ["KEY_ENV", "ToolError", "is_encrypted", "is_foreign", "open_memory", "read_key_file", "read_secret_file",
           "resolve_key"]

KEY_ENV = "TARNU_KEY"
_SQLITE_HEADER = b"SQLite format 3\x00"

# The smallest page SQLite writes: an encrypted database is whole pages.
_SMALLEST_PAGE = 512


def _head_and_size(path: str) -> Optional[tuple[bytes, int]]:
    try:
        with open(path, "rb") as f:
            return f.read(len(_SQLITE_HEADER)), os.fstat(f.fileno()).st_size
    except OSError:  # missing, a directory, unreadable: opening it will say which
        return None


def _not_plain(head: bytes) -> bool:
    """Whether a file beginning with `head` has content but no plain SQLite
    header (an SQLCipher file has none readable)."""
    return len(head) > 0 and head != _SQLITE_HEADER


def _whole_pages(size: int) -> bool:
    return size >= 2 * _SMALLEST_PAGE and size % _SMALLEST_PAGE == 0


def is_encrypted(path: str) -> bool:
    """Whether the file at `path` looks like an encrypted database: no plain
    SQLite header and a size of whole pages."""
    found = _head_and_size(path)
    return found is not None and _not_plain(found[0]) and _whole_pages(found[1])


def is_foreign(path: str) -> bool:
    """Whether `path` is a file with content that is neither a plain SQLite
    database nor shaped like an encrypted one: no memory at all."""
    found = _head_and_size(path)
    return found is not None and _not_plain(found[0]) and not _whole_pages(found[1])


def read_key_file(path: str) -> str:
    """The passphrase held in `path`: its text without one trailing newline."""
    return read_secret_file(path, "key")


def read_secret_file(path: str, what: str) -> str:
    """The secret held in `path` (a `what`: "key", "token"): its text without
    one trailing newline. A ToolError that never shows it otherwise."""
    try:
        with open(path, encoding="utf-8") as f:
            secret = f.read()
    except OSError as e:
        raise ToolError(f"cannot read {what} file {path}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise ToolError(f"{what} file {path} is not UTF-8 text") from None
    if secret.endswith("\r\n"):
        secret = secret[:-2]
    elif secret.endswith("\n"):
        secret = secret[:-1]
    if not secret:
        raise ToolError(f"{what} file {path} is empty")
    return secret


def _exists_with_content(path: str) -> bool:
    try:
        return os.path.isfile(path) and os.path.getsize(path) > 0
    except OSError:
        return False


def resolve_key(path: str, key_file: Optional[str], *, prompt: bool = True) -> Optional[str]:
    """The passphrase to open `path` with, or None for a plain memory.

    An explicit key file always wins. Otherwise a file that is encrypted takes
    ``TARNU_KEY`` or, on a terminal, a prompt; a new file takes ``TARNU_KEY``
    if it is set (and is created encrypted), and is plain otherwise. An
    existing plain file opens without a key: ``TARNU_KEY`` is the key of the
    encrypted memories, and a plain one has none to check it against."""
    if key_file is not None:
        return read_key_file(key_file)
    env = os.environ.get(KEY_ENV)
    if env:
        if _exists_with_content(path) and not is_encrypted(path):
            return None
        return env
    if is_encrypted(path):
        if prompt and sys.stdin.isatty():
            try:
                key = getpass.getpass(f"passphrase for {path}: ")
            except EOFError:  # Ctrl-D at the prompt: no key given
                key = ""
            if key:
                return key
        raise KeyNeeded(f"{path} is encrypted: give its key with --key-file or {KEY_ENV}")
    return None


def open_memory(path: str, key_file: Optional[str] = None, *, prompt: bool = True,
                create: bool = True, **options: Any) -> tarnu.Tarnu:
    """Opens (or, with `create`, creates) the memory at `path` with the key
    resolve_key finds. Each failure is a ToolError with one clear line:
    NotAMemory for a directory or a foreign file, NoSuchMemory for a missing
    file when `create` is False, KeyNeeded for an encrypted memory without a
    key, WrongKey for a key that does not open it or a key for a plain
    memory, and ToolError itself for any other failure to open.

    The tools store a conversation's turns as they come, without tracking
    ids: the memory links each turn to the one before it in its session
    (`link_turns`). Other `options` go to the Tarnu as they are."""
    if path.endswith(os.sep) or os.path.isdir(path):
        raise NotAMemory(f"{path} is a directory, not a memory file")
    if not create and not os.path.exists(path):
        raise NoSuchMemory(f"{path}: no such memory")
    if is_foreign(path):
        raise NotAMemory(f"{path} is not a tarnu memory: neither a SQLite database nor an encrypted one")
    key = resolve_key(path, key_file, prompt=prompt)
    if key is not None and _exists_with_content(path) and not is_encrypted(path):
        raise WrongKey(f"{path} is not encrypted: open it without a key")
    try:
        if key is None:
            return tarnu.Tarnu(path, link_turns=True, **options)
        return tarnu.Tarnu.open_encrypted(path, key, link_turns=True, **options)
    except tarnu.WrongKeyError:
        # SQLCipher cannot tell a wrong key from a file that only looks
        # encrypted: both read as noise.
        raise WrongKey(f"cannot open {path}: wrong key, or not a tarnu memory") from None
    except RuntimeError as e:
        raise ToolError(f"cannot open {path}: {e}") from None
