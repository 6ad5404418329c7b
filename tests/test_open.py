"""Opening memories: the schema of a new file, reopening, migrations, keys."""

import gc
import os
import re
import sqlite3
import subprocess
import sys

import pytest

import tarnu

WRONG_KEY = "invalid input: wrong encryption key or not an encrypted database"

SCHEMA_VERSION = 9

TABLES = {
    "episodes", "semantic_nodes", "impressions", "preferences", "embeddings",
    "links", "node_strengths", "categories", "tombstones", "conflicts", "embedding_changes",
    "reviewed_episodes", "episode_changes",
}
INDEXES = {
    "idx_episodes_session", "idx_episodes_timestamp", "idx_semantic_type",
    "idx_semantic_category", "idx_impressions_domain", "idx_impressions_timestamp",
    "idx_preferences_domain", "idx_embeddings_node", "idx_links_source",
    "idx_links_target", "idx_links_pair", "idx_categories_stability",
    "idx_tombstones_type_id", "idx_conflicts_status",
}
TRIGGERS = {
    "episodes_ai", "episodes_ad", "episodes_au",
    "embeddings_changes_ai", "embeddings_changes_au", "embeddings_changes_ad",
    "episodes_changes_ai", "episodes_changes_au", "episodes_changes_ad",
    "episodes_reviewed_ad",
    "knowledge_fts_semantic_ai", "knowledge_fts_semantic_ad", "knowledge_fts_semantic_au",
    "knowledge_fts_preference_ai", "knowledge_fts_preference_ad", "knowledge_fts_preference_au",
}
FULL_TEXT = {"episodes_fts", "knowledge_fts"}


def schema_objects(path):
    with sqlite3.connect(path) as db:
        return sorted(db.execute("SELECT type, name, sql FROM sqlite_master"))


def objects_of(path, kind):
    return {name for (k, name, _) in schema_objects(path) if k == kind}


def user_version(path):
    with sqlite3.connect(path) as db:
        return db.execute("PRAGMA user_version").fetchone()[0]


def close(memory):
    del memory
    gc.collect()


def test_new_file_has_the_whole_schema(db_path):
    close(tarnu.Tarnu(db_path))
    tables = objects_of(db_path, "table")
    assert TABLES | FULL_TEXT | {"sqlite_sequence"} <= tables
    # Everything else is FTS5's own shadow tables.
    assert all(t.startswith(("episodes_fts_", "knowledge_fts_")) for t in tables - TABLES - FULL_TEXT - {"sqlite_sequence"})
    assert {i for i in objects_of(db_path, "index") if not i.startswith("sqlite_autoindex")} == INDEXES
    assert objects_of(db_path, "trigger") == TRIGGERS
    assert objects_of(db_path, "view") == {"knowledge_texts"}
    assert user_version(db_path) == SCHEMA_VERSION
    with sqlite3.connect(db_path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_reopening_changes_nothing(db_path):
    close(tarnu.Tarnu(db_path))
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('kept', 'user', 's', 1)")
    before = schema_objects(db_path)
    close(tarnu.Tarnu(db_path))
    assert schema_objects(db_path) == before
    with sqlite3.connect(db_path) as db:
        assert db.execute("SELECT content, context_json FROM episodes").fetchall() == [("kept", "{}")]


def test_full_text_index_follows_episodes(db_path):
    close(tarnu.Tarnu(db_path))
    with sqlite3.connect(db_path) as db:
        def matches(word):
            return [r for (r,) in db.execute("SELECT rowid FROM episodes_fts WHERE episodes_fts MATCH ?", (word,))]

        db.execute("INSERT INTO episodes (content, role, session_id, timestamp) VALUES ('lunch with marta', 'user', 's', 1)")
        assert matches("marta") == [1]
        db.execute("UPDATE episodes SET content = 'dinner with jonas' WHERE id = 1")
        assert matches("marta") == [] and matches("jonas") == [1]
        db.execute("DELETE FROM episodes WHERE id = 1")
        assert matches("jonas") == []


# The tables of a file an older build made, with the columns each version's
# tables had: the knowledge gained its category column with version 2 (when
# the categories came) and its supersession column with version 5. Nothing
# else: no embeddings or preferences, no indexes, not even the turns'
# full-text index.
OLD_TABLES = {
    "episodes": "id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, role TEXT NOT NULL, "
                "session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, context_json TEXT NOT NULL DEFAULT '{}'",
    "impressions": "id INTEGER PRIMARY KEY AUTOINCREMENT, domain TEXT NOT NULL, observation TEXT NOT NULL, "
                   "valence REAL NOT NULL DEFAULT 0.0, timestamp INTEGER NOT NULL",
    "links": "id INTEGER PRIMARY KEY AUTOINCREMENT, source_type TEXT NOT NULL, source_id INTEGER NOT NULL, "
             "target_type TEXT NOT NULL, target_id INTEGER NOT NULL, forward_weight REAL NOT NULL DEFAULT 0.5, "
             "backward_weight REAL NOT NULL DEFAULT 0.5, link_type TEXT NOT NULL, created_at INTEGER NOT NULL, "
             "last_activated INTEGER NOT NULL, activation_count INTEGER NOT NULL DEFAULT 1",
    "semantic_nodes": "id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, node_type TEXT NOT NULL, "
                      "confidence REAL NOT NULL DEFAULT 0.5, source_episodes_json TEXT NOT NULL DEFAULT '[]', "
                      "created_at INTEGER NOT NULL, last_corroborated INTEGER NOT NULL, "
                      "corroboration_count INTEGER NOT NULL DEFAULT 1",
    "categories": "id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, "
                  "prototype_node_id INTEGER REFERENCES semantic_nodes(id), member_count INTEGER NOT NULL DEFAULT 0, "
                  "centroid_embedding BLOB, created_at INTEGER NOT NULL, last_updated INTEGER NOT NULL, "
                  "stability REAL NOT NULL DEFAULT 0.0, parent_id INTEGER REFERENCES categories(id)",
}
CATEGORY_COLUMN = ", category_id INTEGER REFERENCES categories(id)"
SUPERSEDED_COLUMN = ", superseded_by INTEGER REFERENCES semantic_nodes(id)"


def make_old_file(path, version, *, omit=()):
    with sqlite3.connect(path) as db:
        for table, cols in OLD_TABLES.items():
            if table in omit or (table == "categories" and version < 2):
                continue
            if table == "semantic_nodes":
                cols += CATEGORY_COLUMN * (version >= 2) + SUPERSEDED_COLUMN * (version >= 5)
            db.execute(f"CREATE TABLE {table} ({cols})")
        db.execute(f"PRAGMA user_version = {version}")
    db.close()


def fill_old_file(path):
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO episodes (content, role, session_id, timestamp, context_json) "
                   "VALUES ('we planted quinces in the orchard', 'user', 's1', 1700000000, '{\"mood\": \"calm\"}')")
        db.execute("INSERT INTO semantic_nodes (content, node_type, created_at, last_corroborated) "
                   "VALUES ('marta keeps bees', 'fact', 1700000100, 1700000100)")
        db.execute("INSERT INTO impressions (domain, observation, valence, timestamp) "
                   "VALUES ('food', 'likes quince jam', 0.5, 1700000200)")
        db.execute("INSERT INTO links (source_type, source_id, target_type, target_id, link_type, created_at, "
                   "last_activated) VALUES ('episode', 1, 'semantic', 1, 'derived', 1700000100, 1700000100)")
    db.close()


def layout(path):
    """The schema's objects with their SQL up to spacing: a column that
    ALTER TABLE added reads as the creation script spells it."""
    def spaced(sql):
        return sql and re.sub(r"\s*([(),])\s*", r"\1", re.sub(r"\s+", " ", sql)).strip()

    return [(kind, name, spaced(sql)) for kind, name, sql in schema_objects(path)]


def found(memory, text):
    return {(hit.node_type, hit.node_id) for hit in memory.query(tarnu.PyQuery(text, 10))}


@pytest.mark.parametrize("version", [-3, 1, 2, 3, 4, 5, 6, 7, 8])
def test_an_older_file_gains_the_whole_layout_and_keeps_its_rows(tmp_path, version):
    fresh, path = str(tmp_path / "fresh.db"), str(tmp_path / "old.db")
    close(tarnu.Tarnu(fresh))
    make_old_file(path, version)
    fill_old_file(path)

    memory = tarnu.Tarnu(path)
    turn = memory.episode(1)
    assert (turn.content, turn.role, turn.session_id, turn.timestamp) == (
        "we planted quinces in the orchard", "user", "s1", 1700000000)
    assert [n.content for n in memory.knowledge()] == ["marta keeps bees"]
    assert [i.observation for i in memory.impressions()] == ["likes quince jam"]
    assert [(l.source_type, l.source_id, l.target_type, l.target_id) for l in memory.links()] == [
        ("episode", 1, "semantic", 1)]
    # The full-text indexes made for the file hold the rows it had.
    assert ("episode", 1) in found(memory, "orchard")
    assert ("semantic", 1) in found(memory, "bees")
    del memory
    gc.collect()

    assert layout(path) == layout(fresh)
    assert user_version(path) == SCHEMA_VERSION
    # Columns the API does not show kept their values; those added are empty.
    with sqlite3.connect(path) as db:
        kept = db.execute("SELECT context_json, category_id, superseded_by FROM episodes, semantic_nodes").fetchall()
    db.close()
    assert kept == [('{"mood": "calm"}', None, None)]
    # Once migrated, the file is current: opening it again writes nothing.
    before = file_bytes(path)
    close(tarnu.Tarnu(path))
    assert file_bytes(path) == before


def file_bytes(path):
    """The bytes of a file, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def test_a_file_from_a_newer_version_is_refused_and_left_as_it_was(db_path):
    close(tarnu.Tarnu(db_path))
    with sqlite3.connect(db_path) as db:
        db.execute("PRAGMA user_version = 99")
    db.close()
    before = file_bytes(db_path)
    with pytest.raises(RuntimeError, match=r"^invalid input: the database has schema version 99, newer than this "
                                           r"build's \d+: open it with a newer tarnu$"):
        tarnu.Tarnu(db_path)
    assert file_bytes(db_path) == before
    assert user_version(db_path) == 99


HOLD_OPEN = """
import sys, tarnu
memory = tarnu.Tarnu(sys.argv[1])
for i in range(20):
    memory.store_episode(tarnu.PyNewEpisode(f"turn {i}", "user", "s", 1767000000 + i))
print("stored", flush=True)
sys.stdin.read()
"""


def test_opening_a_current_file_writes_nothing(db_path):
    """Another process keeps the file open, so its writes stay in the log,
    which opening must not add to (no restamp of the version)."""
    close(tarnu.Tarnu(db_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    holder = subprocess.Popen([sys.executable, "-c", HOLD_OPEN, db_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env)
    try:
        assert holder.stdout.readline() == b"stored\n"
        before = file_bytes(db_path), file_bytes(db_path + "-wal")
        assert before[1]
        memory = tarnu.Tarnu(db_path)
        assert memory.status().episode_count == 20
        close(memory)
        assert (file_bytes(db_path), file_bytes(db_path + "-wal")) == before
    finally:
        holder.communicate(b"", timeout=60)


@pytest.mark.parametrize(
    "stamp, omit, error",
    [
        # The first step finds no table to add the category column to.
        pytest.param(1, {"semantic_nodes"}, "no such table: semantic_nodes", id="first-step"),
        # Stamped 5 but without the columns of versions 2 and 5: the steps
        # that create tables run before the one that fails.
        pytest.param(5, set(), "no such column: category_id", id="after-new-tables"),
    ],
)
def test_a_failed_migration_changes_nothing(db_path, stamp, omit, error):
    make_old_file(db_path, 1, omit=omit)
    with sqlite3.connect(db_path) as db:
        db.execute(f"PRAGMA user_version = {stamp}")
    db.close()
    before = schema_objects(db_path)
    with pytest.raises(RuntimeError, match=f"^database error in : {error}$"):
        tarnu.Tarnu(db_path)
    assert schema_objects(db_path) == before
    assert user_version(db_path) == stamp


@pytest.mark.parametrize("content", [b"this is not a database" * 300, b"\x00" * 4096])
def test_a_file_that_is_not_a_database_fails_as_database_error(db_path, content):
    with open(db_path, "wb") as f:
        f.write(content)
    with pytest.raises(RuntimeError, match="^database error in : "):
        tarnu.Tarnu(db_path)


def test_path_with_nul_fails_before_opening(tmp_path):
    with pytest.raises(RuntimeError, match="^database error in : nul byte found"):
        tarnu.Tarnu(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []


def test_deleting_the_object_closes_the_connection(db_path):
    memory = tarnu.Tarnu(db_path)
    assert os.path.exists(db_path + "-wal")
    del memory
    gc.collect()
    # SQLite removes the write-ahead log when the last connection closes.
    assert not os.path.exists(db_path + "-wal")


def test_two_opens_of_one_file_are_two_memories(db_path):
    first, second = tarnu.Tarnu(db_path), tarnu.Tarnu(db_path)
    assert first is not second
    assert tarnu.Tarnu.in_memory() is not tarnu.Tarnu.in_memory()


# --- Encryption -------------------------------------------------------------------


@pytest.mark.parametrize("key", ["correct horse", "it's", "'; DROP TABLE episodes; --", "ключ ✓"])
def test_encrypted_file_opens_with_its_key_only(db_path, key, capfd):
    close(tarnu.Tarnu.open_encrypted(db_path, key))
    close(tarnu.Tarnu.open_encrypted(db_path, key))
    with open(db_path, "rb") as f:
        assert not f.read(16).startswith(b"SQLite format 3")
    with pytest.raises(tarnu.WrongKeyError) as wrong:
        tarnu.Tarnu.open_encrypted(db_path, key + "x")
    assert str(wrong.value) == WRONG_KEY and isinstance(wrong.value, RuntimeError)
    # Without a key the file is no database at all: an ordinary failure.
    with pytest.raises(RuntimeError, match="^database error in : file is not a database$") as plain:
        tarnu.Tarnu(db_path)
    assert not isinstance(plain.value, tarnu.WrongKeyError)
    # SQLCipher logs nothing, not even for a wrong key.
    assert capfd.readouterr().err == ""


def test_plain_file_opened_with_a_key_is_refused(db_path):
    close(tarnu.Tarnu(db_path))
    with pytest.raises(tarnu.WrongKeyError) as error:
        tarnu.Tarnu.open_encrypted(db_path, "key")
    assert str(error.value) == WRONG_KEY


def test_key_with_nul_is_refused_not_truncated(db_path):
    with pytest.raises(RuntimeError, match="nul byte found"):
        tarnu.Tarnu.open_encrypted(db_path, "ab\0cd")


def test_rekey_replaces_the_key(db_path):
    memory = tarnu.Tarnu.open_encrypted(db_path, "old")
    assert memory.rekey("new 'quoted' key") is None
    close(memory)
    close(tarnu.Tarnu.open_encrypted(db_path, "new 'quoted' key"))
    with pytest.raises(RuntimeError, match=WRONG_KEY):
        tarnu.Tarnu.open_encrypted(db_path, "old")


def test_encrypted_file_reads_in_a_standard_sqlcipher_reader(db_path):
    sqlcipher3 = pytest.importorskip("sqlcipher3")
    close(tarnu.Tarnu.open_encrypted(db_path, "it's a secret"))
    db = sqlcipher3.connect(db_path)
    db.execute("PRAGMA key = 'it''s a secret'")
    assert db.execute("PRAGMA user_version").fetchone()[0] == SCHEMA_VERSION
    names = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert TABLES <= names
    db.close()
