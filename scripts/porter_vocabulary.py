"""Writes engine/tests/data/porter_vocabulary.tsv: words and their Porter stems.

The GoogleTest of engine/src/text/stem.cpp checks porter_stem against every
line (word<TAB>stem, sorted by word). The words are every token of the LoCoMo
conversations under ../shared/data/locomo/*.json (all their text: turns,
captions, questions, answers, summaries) that is made of 'a' to 'z' once lower
case, as the full-text tokenizer would give it, plus the examples of Porter's
paper (M.F. Porter, 1980, "An algorithm for suffix stripping"). The
conversations are read in place; only the word list lands in the repository.

The stems come from two implementations written independently of ours:

- snowballstemmer's 'porter' stemmer, which follows the 1980 paper as printed;
- NLTK's PorterStemmer in MARTIN_EXTENSIONS mode, which follows Porter's own
  ANSI C release, the form porter_stem implements.

The C release departs from the paper in three ways: step 2 maps "bli" to "ble"
(the paper: "abli" to "able", so "possibly" gives "possibl", not "possibli"),
step 2 also maps "logi" to "log" ("archaeology" gives "archaeolog"), and words
of one or two letters are not stemmed ("as" stays, where the paper's step 1a
gives "a"). The file holds the C release's stems. The script fails unless the
two implementations agree on every word outside those departures: a word they
disagree on must have one or two letters, or a paper stem ending in "bli"
(other than "abli") or "logi", the endings only those two rules change (no
later step touches them). It prints how many words each departure changed.

snowballstemmer also departs from the paper once: its step 1b undoubles only
bb, dd, ff, gg, mm, nn, pp, rr and tt after a removed "ed" or "ing", where the
paper's rule (*d and not (*L or *S or *Z)) -> single letter undoubles every
double consonant, as the C release and NLTK do: "trekked" is "trek", not
"trekk". Such words are accepted with the C release's stem too.

Regenerate (generation only: neither package is needed to build or test):

    .venv/bin/pip install snowballstemmer nltk
    .venv/bin/python scripts/porter_vocabulary.py [LOCOMO_DIR]
"""

from __future__ import annotations

import json
import re
import sys
from collections import Counter
from pathlib import Path
from typing import Iterator

import snowballstemmer
from nltk.stem.porter import PorterStemmer

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_LOCOMO = ROOT.parent / "shared" / "data" / "locomo"
OUTPUT = ROOT / "engine" / "tests" / "data" / "porter_vocabulary.tsv"

# The paper's examples: the words of its definitions of the measure, the
# introduction's "connect" family and "generalizations", and each step's pairs.
PAPER_EXAMPLES = """
tr ee tree y by trouble oats trees ivy troubles private oaten orrery
connect connected connecting connection connections generalizations oscillators
caresses ponies ties caress cats
feed agreed plastered bled motoring sing
conflated troubled sized hopping tanned falling hissing fizzed failing filing
happy sky
relational conditional rational valenci hesitanci digitizer conformabli
radicalli differentli vileli analogousli vietnamization predication operator
feudalism decisiveness hopefulness callousness formaliti sensitiviti sensibiliti
triplicate formative formalize electriciti electrical hopeful goodness
revival allowance inference airliner gyroscopic adjustable defensible irritant
replacement adjustment dependent adoption homologou communism activate
angulariti homologous effective bowdlerize
probate rate cease controll roll
""".split()

WORD = re.compile(r"[^\W_]+")
LOWER_ASCII = re.compile(r"[a-z]+")


def strings(value: object) -> Iterator[str]:
    """Every string inside a parsed JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings(item)


def locomo_words(directory: Path) -> set[str]:
    words: set[str] = set()
    files = sorted(directory.glob("*.json"))
    if not files:
        sys.exit(f"no LoCoMo conversations (*.json) in {directory}")
    for path in files:
        with path.open(encoding="utf-8") as f:
            for text in strings(json.load(f)):
                for token in WORD.findall(text.lower()):
                    if LOWER_ASCII.fullmatch(token):
                        words.add(token)
    return words


# The doubled consonants snowballstemmer's step 1b undoubles. The paper's rule
# (and the C release's) undoubles any double consonant but l, s and z.
SNOWBALL_DOUBLES = {"bb", "dd", "ff", "gg", "mm", "nn", "pp", "rr", "tt"}


def departure(word: str, paper_stem: str) -> str | None:
    """What can explain a different stem, if anything."""
    for suffix in ("ed", "ing"):
        rest = word.removesuffix(suffix)
        if (rest != word and len(rest) >= 2 and rest[-1] == rest[-2]
                and rest[-1] not in "aeiouylsz" and rest[-2:] not in SNOWBALL_DOUBLES):
            return f"snowballstemmer keeps a double {rest[-1]!r} before -{suffix}"
    if len(word) <= 2:
        return "the C release leaves one or two letters"
    if paper_stem.endswith("bli") and not paper_stem.endswith("abli"):
        return "the C release's bli -> ble"
    if paper_stem.endswith("logi"):
        return "the C release's logi -> log"
    return None


def main() -> None:
    directory = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_LOCOMO
    words = sorted(locomo_words(directory) | set(PAPER_EXAMPLES))

    paper = snowballstemmer.stemmer("porter")
    c_release = PorterStemmer(mode=PorterStemmer.MARTIN_EXTENSIONS)
    departures: Counter[str] = Counter()
    examples: dict[str, list[str]] = {}
    lines = []
    for word in words:
        stem = c_release.stem(word, to_lowercase=False)
        paper_stem = paper.stemWord(word)
        if stem != paper_stem:
            reason = departure(word, paper_stem)
            if reason is None:
                sys.exit(f"the implementations disagree on {word!r}: "
                         f"{paper_stem!r} (paper) against {stem!r} (C release)")
            departures[reason] += 1
            examples.setdefault(reason, []).append(f"{word} {paper_stem!r} -> {stem!r}")
        lines.append(f"{word}\t{stem}\n")

    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    OUTPUT.write_text("".join(lines), encoding="ascii")
    print(f"{len(words)} words written to {OUTPUT.relative_to(ROOT)}")
    for reason, count in sorted(departures.items()):
        print(f"  {count} stemmed apart ({reason}): "
              + ", ".join(examples[reason][:6]))


if __name__ == "__main__":
    main()
