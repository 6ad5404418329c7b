import os

import pytest
from hypothesis import HealthCheck, settings

import tarnu

# The property-based tests (tests/test_fuzz_*.py) run a short exploration in
# every `make test` and a long one with TARNU_FUZZ=long. Examples are random
# on every run; a failure prints the seed and a blob that reproduces it.
_FUZZ_SETTINGS = dict(deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow,
                                                                             HealthCheck.data_too_large])
settings.register_profile("tarnu-short", max_examples=30, stateful_step_count=30, **_FUZZ_SETTINGS)
settings.register_profile("tarnu-long", max_examples=3000, stateful_step_count=80, **_FUZZ_SETTINGS)
settings.load_profile("tarnu-long" if os.environ.get("TARNU_FUZZ") == "long" else "tarnu-short")


@pytest.fixture
def db_path(tmp_path):
    """A path for a new database file in a per-test directory."""
    return str(tmp_path / "memory.db")


@pytest.fixture
def memory():
    return tarnu.Tarnu.in_memory()
