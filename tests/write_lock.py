"""Another process holding the write lock of a database file, for tests of
what waits for it. It must be another process: this one's own locks would not
stop a second SQLite library in it, since POSIX file locks belong to the
process."""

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
