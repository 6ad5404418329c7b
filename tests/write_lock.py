"""Another process holding the write lock of a database file, for tests of
what waits for it, or asking for the file alone, for tests of what lets it
go. It must be another process: this one's own locks would not stop a second
SQLite library in it, since POSIX file locks belong to the process."""

import contextlib
import subprocess
import sys

HOLD_WRITE_LOCK = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
sys.stdin.read()
db.execute("ROLLBACK")
"""


@contextlib.contextmanager
def write_lock_held(path, timeout=60):
    """Another process holds the write lock of the file at `path` throughout
    the block."""
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"locked\n"
        yield
    finally:
        holder.communicate(b"", timeout=timeout)


TAKE_ALONE = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
try:
    print(db.execute("PRAGMA journal_mode=DELETE").fetchone()[0])
except sqlite3.OperationalError as error:
    print(error)
"""


def taken_alone(path, timeout=60):
    """What another process answers when it asks, without waiting, for the
    file at `path` alone: it takes it out of WAL mode, which SQLite allows only
    while no other connection has it open. "delete" when it could, "database
    is locked" when a connection still holds the file."""
    return subprocess.run([sys.executable, "-c", TAKE_ALONE, path], capture_output=True, text=True,
                          timeout=timeout, check=True).stdout.strip()
