import pytest

import tarnu


@pytest.fixture
def db_path(tmp_path):
    """A path for a new database file in a per-test directory."""
    return str(tmp_path / "memory.db")


@pytest.fixture
def memory():
    return tarnu.Tarnu.in_memory()
