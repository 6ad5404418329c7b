"""A mutation fuzzer over a valid export: whatever an import is given, a file
it refuses leaves the memory empty (and raises ValueError, never a database
error), and a file it accepts survives export, import, export byte for byte.

A short run in every `make test`; `make fuzz` runs a few thousand cases
(TARNU_IMPORT_FUZZ_CASES). The seed is random unless TARNU_IMPORT_FUZZ_SEED
sets it; a failure names the seed and the case, and keeps the file."""

import json
import os
import random
import re

import pytest

import tarnu

from test_export import NOW, TURNS, embed, empty, new_memory

CASES = int(os.environ.get("TARNU_IMPORT_FUZZ_CASES", "150"))
SEED = int(os.environ.get("TARNU_IMPORT_FUZZ_SEED", str(random.randrange(2**32))))

INTERESTING_NUMBERS = [b"0", b"-1", b"1", b"2", b"4611686014132420608", b"4611686014132420609", b"4611686018427387904",
                       b"9223372036854775807", b"-9223372036854775808", b"9223372036854775808", b"1e308", b"-0",
                       b"0.5", b"1E400", b"NaN", b"true", b"null"]
INTERESTING_STRINGS = [b'""', b'"\\ud800"', b'"\\udfff"', b'"\\u0000"', b'"episode"', b'"semantic"',
                       b'"preference"', b'"category"', b'"fact"', b'"AAAA"', b'"AA=="', b'"\xc0\xaf"',
                       b'"\xed\xa0\x80"', b'"\xff"', b'"episodes"', b'"sqlite_sequence"']
INTERESTING_BYTES = [b"\xff", b"\xc0", b"\xed", b'"', b"\\", b"[", b"]", b"{", b"}", b",", b"\n", b"0", b"\x00"]
NUMBER = re.compile(rb"-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?")
STRING = re.compile(rb'"(?:[^"\\]|\\.)*"')


@pytest.fixture(scope="module")
def valid_export(tmp_path_factory):
    """The export of a small memory holding a row of every table."""
    directory = tmp_path_factory.mktemp("fuzz-import")
    memory = new_memory(directory / "source.db")
    for i, text in enumerate(TURNS[:8]):
        memory.store_episode(tarnu.PyNewEpisode(text, "user" if i % 2 == 0 else "assistant", f"s{i // 4}",
                                                NOW - 10_000 + 60 * i, embedding=embed(text)))
    for i in range(5):
        memory.dream(tarnu.PyInteraction(f"I love green tea, cup {i}", "user", "s9", NOW + i), max_batches=None)
    memory.purge_by_age(NOW - 10_000 + 30)
    path = directory / "valid.jsonl"
    memory.export(path)
    return path.read_bytes()


def mutate(data, rng):
    """`data` with one to three random edits: bytes flipped, inserted or cut,
    lines repeated, dropped or swapped, numbers and strings replaced by
    values at the edges of what the format allows."""
    for _ in range(rng.choice((1, 1, 2, 3))):
        lines = data.split(b"\n")
        # Half the edits replace a value: those files are often still valid.
        kind = rng.randrange(12)
        if kind == 0 and data:
            at = rng.randrange(len(data))
            data = data[:at] + bytes([data[at] ^ (1 << rng.randrange(8))]) + data[at + 1:]
        elif kind == 1:
            at = rng.randrange(len(data) + 1)
            data = data[:at] + rng.choice(INTERESTING_BYTES) + data[at:]
        elif kind == 2 and data:
            at = rng.randrange(len(data))
            data = data[:at] + data[at + rng.randint(1, 16):]
        elif kind == 3:
            at = rng.randrange(len(lines))
            lines.insert(at, lines[at])
            data = b"\n".join(lines)
        elif kind == 4 and len(lines) > 1:
            del lines[rng.randrange(len(lines))]
            data = b"\n".join(lines)
        elif kind == 5 and len(lines) > 1:
            a, b = rng.randrange(len(lines)), rng.randrange(len(lines))
            lines[a], lines[b] = lines[b], lines[a]
            data = b"\n".join(lines)
        else:
            pattern, values = (NUMBER, INTERESTING_NUMBERS) if kind % 2 == 0 else (STRING, INTERESTING_STRINGS)
            found = list(pattern.finditer(data))
            if found:
                match = rng.choice(found)
                data = data[:match.start()] + rng.choice(values) + data[match.end():]
    return data


def test_mutated_exports(valid_export, tmp_path):
    rng = random.Random(SEED)
    path, again, last = tmp_path / "case.jsonl", tmp_path / "again.jsonl", tmp_path / "last.jsonl"
    accepted = refused = 0
    for case in range(CASES):
        data = mutate(valid_export, rng)
        path.write_bytes(data)
        where = f"seed {SEED}, case {case}; the file is kept at {path}"
        target = tarnu.Tarnu.in_memory()
        try:
            target.import_file(path)
        except ValueError as e:
            assert re.match(r"line \d+: ", str(e)), f"{where}: {e}"
            assert empty(target), where
            refused += 1
            continue
        except RuntimeError as e:  # a database error: the file reached SQLite unchecked
            pytest.fail(f"{where}: {e}")
        target.export(again)
        copy = tarnu.Tarnu.in_memory()
        copy.import_file(again)
        copy.export(last)
        assert last.read_bytes() == again.read_bytes(), where
        # What was accepted is valid UTF-8 JSON, line by line.
        for line in again.read_bytes().decode("utf-8").splitlines():
            json.loads(line)
        accepted += 1
    print(f"seed {SEED}: {accepted} accepted, {refused} refused")
    # Both outcomes were explored, or the mutations are too gentle or too rough.
    assert refused > 0 and (accepted > 0 or CASES < 50), (accepted, refused)
