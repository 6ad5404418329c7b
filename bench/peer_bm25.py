"""The peer of the LoCoMo recall bench: plain BM25 in NumPy over the same
stored texts, what a host could write in an afternoon instead of a memory
engine.

Texts are split as SQLite's unicode61 tokenizer splits them (runs of letters
and digits, case folded, diacritics removed) and Porter-stemmed on both
sides; the question loses its stop words first. Scores are BM25 (k1 1.2,
b 0.75) with Lucene's idf, log(1 + (N - n + 0.5) / (n + 0.5)), which never
goes negative, over the question's distinct terms. Conversation turns make
sense beside their neighbours, so each turn then gains half the better raw
score of the turns just before and after it in its session.
"""

import os
import re
import unicodedata

import numpy as np

K1 = 1.2
B = 0.75
NEIGHBOUR_SHARE = 0.5
TOKEN = re.compile(r"[^\W_]+")
STOP_WORDS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "src", "text",
                                  "stop_words.cpp")


def tokens(text):
    folded = unicodedata.normalize("NFKD", text.lower())
    return TOKEN.findall("".join(c for c in folded if not unicodedata.combining(c)))


def porter():
    """Stems a list of tokens with the original Porter algorithm, each
    distinct token once (the stemmer is pure Python)."""
    import snowballstemmer  # a bench dependency only: make bench-locomo installs it

    stemmer, stems = snowballstemmer.stemmer("porter"), {}

    def stem(words):
        return [stems.get(w) or stems.setdefault(w, stemmer.stemWord(w)) for w in words]

    return stem


def parse_stop_words(source):
    """The string literals of the kStopWords array in C++ source text. Comments
    go first (string literals kept), so that neither a comment naming the array
    nor a quoted word in a comment inside it is read as the list."""
    code = re.sub(r'("(?:[^"\\\n]|\\.)*")|//[^\n]*|/\*.*?\*/', lambda m: m.group(1) or " ", source, flags=re.S)
    array = re.search(r"\bkStopWords\b[^;{}]*\{([^}]*)\}", code)
    words = re.findall(r'"((?:[^"\\]|\\.)*)"', array.group(1)) if array else []
    if not words:
        raise ValueError("no kStopWords array of string literals")
    return words


def stop_words(path=None):
    """The stop words in the C++ source at `path` (by default the engine's
    own list) and where they came from."""
    path = os.path.normpath(path or STOP_WORDS_SOURCE)
    with open(path, encoding="utf-8") as f:
        return frozenset(parse_stop_words(f.read())), path


class Index:
    """One conversation's turns, `texts` in order, `sessions` the session of
    each (a turn's neighbours are the turns beside it in the same session)."""

    def __init__(self, texts, sessions, stem, stop):
        self.stem, self.stop, self.vocabulary = stem, stop, {}
        rows, columns = [], []
        for row, text in enumerate(texts):
            for term in stem(tokens(text)):
                rows.append(row)
                columns.append(self.vocabulary.setdefault(term, len(self.vocabulary)))
        tf = np.zeros((len(texts), len(self.vocabulary)))
        np.add.at(tf, (rows, columns), 1.0)
        length = tf.sum(axis=1, keepdims=True)
        having = np.count_nonzero(tf, axis=0)
        idf = np.log1p((len(texts) - having + 0.5) / (having + 0.5))
        # Each term's whole contribution to each turn, so a question only sums columns.
        self.weights = idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * length / length.mean()))
        self.same_session = np.array(sessions[1:]) == np.array(sessions[:-1])

    def search(self, question, k):
        """The rows of the k best-scoring turns, best first (ties in turn
        order); fewer when fewer score above zero."""
        terms = self.stem([t for t in tokens(question) if t not in self.stop])
        columns = sorted({self.vocabulary[t] for t in terms if t in self.vocabulary})
        score = self.weights[:, columns].sum(axis=1)
        neighbour = np.zeros_like(score)
        neighbour[1:] = np.where(self.same_session, score[:-1], 0.0)
        neighbour[:-1] = np.maximum(neighbour[:-1], np.where(self.same_session, score[1:], 0.0))
        final = score + NEIGHBOUR_SHARE * neighbour
        best = np.argsort(-final, kind="stable")[:k]
        return [int(row) for row in best if final[row] > 0]
