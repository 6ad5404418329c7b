"""Opening a memory for the tools (tarnu_tools.memory_open): each way it can
fail is a class of its own, which callers tell apart without reading text."""

import pytest

import tarnu
from tarnu_tools import errors
from tarnu_tools.memory_open import KEY_ENV, open_memory


@pytest.fixture
def files(tmp_path):
    """A plain memory, an encrypted one (key "right"), a text file, and key
    files holding the right key and a wrong one."""
    tarnu.Tarnu(str(tmp_path / "plain.db")).store_episode(tarnu.PyNewEpisode("a plain turn", "user", "s", 1))
    with tarnu.Tarnu.open_encrypted(str(tmp_path / "secret.db"), "right") as memory:
        memory.store_episode(tarnu.PyNewEpisode("a secret turn", "user", "s", 1))
    (tmp_path / "notes.txt").write_text("shopping: milk, eggs\n")
    (tmp_path / "right.key").write_text("right\n")
    (tmp_path / "wrong.key").write_text("wrong\n")
    return tmp_path


@pytest.mark.parametrize("path, key_file, env_key, error", [
    ("missing.db", None, None, errors.NoSuchMemory),
    (".", None, None, errors.NotAMemory),
    ("notes.txt", None, None, errors.NotAMemory),
    ("secret.db", None, None, errors.KeyNeeded),
    ("secret.db", "wrong.key", None, errors.WrongKey),
    ("secret.db", None, "wrong", errors.WrongKey),
    ("plain.db", "right.key", None, errors.WrongKey),
])
def test_each_failure_has_its_class(files, monkeypatch, path, key_file, env_key, error):
    monkeypatch.delenv(KEY_ENV, raising=False)
    if env_key is not None:
        monkeypatch.setenv(KEY_ENV, env_key)
    with pytest.raises(error) as failed:
        open_memory(str(files / path), None if key_file is None else str(files / key_file), prompt=False,
                    create=False)
    assert type(failed.value) is error


@pytest.mark.parametrize("path, key_file", [("plain.db", None), ("secret.db", "right.key")])
def test_the_right_key_opens(files, monkeypatch, path, key_file):
    monkeypatch.delenv(KEY_ENV, raising=False)
    with open_memory(str(files / path), None if key_file is None else str(files / key_file), create=False) as memory:
        assert memory.status().episode_count == 1
