"""Where a memory writes files (export, backup, the graph page): never over
its own database or the files SQLite keeps beside it, by any spelling, and
never at another database's companion name."""

import os
import stat

import pytest

import tarnu
from tarnu_tools import graph

TURNS = 5


@pytest.fixture
def own(tmp_path):
    """A memory opened from tmp/dir/own.db holding a few turns, with its
    write-ahead log open beside it."""
    directory = tmp_path / "dir"
    directory.mkdir()
    memory = tarnu.Tarnu(str(directory / "own.db"))
    for i in range(TURNS):
        memory.store_episode(tarnu.PyNewEpisode(f"turn number {i}", "user", "s", 1_700_000_000 + i))
    return memory, directory


def spell(directory, how):
    """A name of the memory's file (or a companion of it) spelt `how`."""
    own = directory / "own.db"
    if how == "symlink":
        os.symlink(own, directory / "link.db")
        return str(directory / "link.db")
    if how == "hard link":
        os.link(own, directory / "hard.db")
        return str(directory / "hard.db")
    if how == "symlinked directory":
        os.symlink(directory, directory.parent / "alias")
        return str(directory.parent / "alias" / "own.db")
    if how == "dotdot":
        return str(directory / ".." / "dir" / "own.db")
    if how == "relative":
        os.chdir(directory)
        return "./own.db"
    return str(own) + how  # a suffix


SPELLINGS = ["", "-wal", "-shm", "-journal", "relative", "dotdot", "symlink", "hard link", "symlinked directory"]

# backup() reports a refused destination as RuntimeError, as it always has.
ERRORS = {"backup": RuntimeError}

WRITERS = {
    "export": lambda memory, path: memory.export(path),
    "backup": lambda memory, path: memory.backup(path),
    "graph page": lambda memory, path: graph.write_page(memory, path),
    "check_output_path": lambda memory, path: memory.check_output_path(path),
}


def file_state(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))
            if (directory / name).is_file() and not (directory / name).is_symlink()}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("how", SPELLINGS)
def test_the_memory_own_files_are_refused_by_any_spelling(own, writer, how, monkeypatch):
    memory, directory = own
    monkeypatch.chdir(directory.parent)
    path = spell(directory, how)
    before = file_state(directory)
    with pytest.raises(ERRORS.get(writer, ValueError), match="is the memory's own file"):
        WRITERS[writer](memory, path)
    assert file_state(directory) == before
    memory.store_episode(tarnu.PyNewEpisode("one more", "user", "s", 1_800_000_000))
    del memory
    assert tarnu.Tarnu(str(directory / "own.db")).status().episode_count == TURNS + 1


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("suffix", ["-wal", "-shm", "-journal"])
def test_another_database_companion_name_is_refused(own, tmp_path, writer, suffix):
    memory, _ = own
    other = tmp_path / "other.db"
    tarnu.Tarnu(str(other)).store_episode(tarnu.PyNewEpisode("theirs", "user", "s", 1))
    with pytest.raises(ERRORS.get(writer, ValueError), match=f"would take the place of the {suffix} file of the database"):
        WRITERS[writer](memory, str(other) + suffix)
    assert not os.path.exists(str(other) + suffix)
    assert tarnu.Tarnu(str(other)).status().episode_count == 1


# The files that hold the memory's text in the clear are its owner's alone.
OWNER_ONLY = {"export", "graph page"}


@pytest.mark.parametrize("writer", WRITERS)
def test_other_destinations_are_written(own, tmp_path, writer):
    memory, directory = own
    # Beside the memory, and a name ending like a companion with no database
    # of that stem beside it.
    for name in ("copy.out", "notes-journal"):
        WRITERS[writer](memory, str(directory / name))
        if writer != "check_output_path":
            assert (directory / name).stat().st_size > 0
        if writer in OWNER_ONLY:
            assert stat.S_IMODE((directory / name).stat().st_mode) == 0o600, name


def test_an_in_memory_memory_checks_companion_names_only(tmp_path):
    memory = tarnu.Tarnu.in_memory()
    (tmp_path / "x.db").write_bytes(b"")
    memory.check_output_path(str(tmp_path / "y.db-wal"))
    with pytest.raises(ValueError, match="would take the place"):
        memory.export(str(tmp_path / "x.db-wal"))
    with pytest.raises(ValueError, match="is a directory"):
        memory.export(str(tmp_path) + "/")
