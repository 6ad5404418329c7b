"""Time opening memories, beside the same work done directly through SQLite.

Prints the median of several runs for: creating a new file memory (settings
plus the whole creation script), reopening it, opening an in-memory memory,
and creating and reopening an encrypted memory (dominated by SQLCipher's key
derivation). The direct alternative runs the same pragmas and script through
Python's sqlite3 (plain) or sqlcipher3 (encrypted) when it is installed.

Run: PYTHONPATH=build/binding .venv/bin/python bench/bench_open.py
"""

import gc
import os
import statistics
import sqlite3
import tempfile
import time

import tarnu

RUNS = 15


def median_ms(fn, runs=RUNS):
    samples = []
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def creation_script(workdir):
    """The schema tarnu writes, read back from a file it created."""
    path = os.path.join(workdir, "schema-source.db")
    tarnu.Tarnu(path)
    with sqlite3.connect(path) as db:
        rows = db.execute(
            "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'episodes_fts_%' "
            "AND name <> 'sqlite_sequence' "
            "ORDER BY rowid"
        ).fetchall()
    return ";\n".join(sql for (sql,) in rows) + ";"


def raw_open(connect, path, script, key=None):
    db = connect(path)
    if key is not None:
        db.execute(f"PRAGMA key = '{key}'")
        db.execute("SELECT count(*) FROM sqlite_master").fetchone()
    # As tarnu opens: the version first; a current file is not written.
    version = db.execute("PRAGMA user_version").fetchone()[0]
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("PRAGMA synchronous = NORMAL")
    if version == 0:
        db.executescript("BEGIN IMMEDIATE;\n" + script + "\nPRAGMA user_version=7;\nCOMMIT;")
    db.close()


def main():
    try:
        import sqlcipher3
    except ImportError:
        sqlcipher3 = None

    with tempfile.TemporaryDirectory() as workdir:
        script = creation_script(workdir)
        counter = iter(range(10**6))

        def fresh():
            return os.path.join(workdir, f"db{next(counter)}.db")

        existing = fresh()
        tarnu.Tarnu(existing)
        secret = fresh()
        tarnu.Tarnu.open_encrypted(secret, "passphrase")
        raw_secret = fresh()
        if sqlcipher3:
            raw_open(sqlcipher3.connect, raw_secret, script, key="passphrase")

        rows = [
            ("create a file memory", lambda: tarnu.Tarnu(fresh()),
             lambda: raw_open(sqlite3.connect, fresh(), script)),
            ("reopen a file memory", lambda: tarnu.Tarnu(existing),
             lambda: raw_open(sqlite3.connect, existing, script)),
            ("in-memory memory", tarnu.Tarnu.in_memory,
             lambda: raw_open(sqlite3.connect, ":memory:", script)),
            ("create an encrypted memory", lambda: tarnu.Tarnu.open_encrypted(fresh(), "passphrase"),
             sqlcipher3 and (lambda: raw_open(sqlcipher3.connect, fresh(), script, key="passphrase"))),
            ("reopen an encrypted memory", lambda: tarnu.Tarnu.open_encrypted(secret, "passphrase"),
             sqlcipher3 and (lambda: raw_open(sqlcipher3.connect, raw_secret, script, key="passphrase"))),
        ]
        print(f"{'operation':<30}{'tarnu ms':>10}{'direct ms':>11}{'ratio':>8}")
        for name, ours, direct in rows:
            ours_ms = median_ms(ours)
            if direct:
                direct_ms = median_ms(direct)
                print(f"{name:<30}{ours_ms:>10.2f}{direct_ms:>11.2f}{ours_ms / direct_ms:>8.2f}")
            else:
                print(f"{name:<30}{ours_ms:>10.2f}{'n/a':>11}{'':>8}")


if __name__ == "__main__":
    main()
