"""The recall bench's BM25 peer: it must read the engine's stop words from
the C++ source however the array is written, split text as the full-text
tokenizer does, and lend a turn's score only to its neighbours in the same
session."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

from peer_bm25 import Index, parse_stop_words, tokens  # noqa: E402


@pytest.mark.parametrize("source, words", [
    ('constexpr std::array<std::string_view, 3> kStopWords = {"a", "an", "the"};', ["a", "an", "the"]),
    ('constexpr std::array<std::string_view, 2> kStopWords{{"a", "b"}};', ["a", "b"]),
    # A comment naming the array, and quoted words in comments, are not the list.
    ('// kStopWords holds "x"; sorted.\nconstexpr std::string_view kStopWords[] = {\n'
     '    "a",  // "zz" stays out\n    "s", /* "q" */ "t",\n};', ["a", "s", "t"]),
], ids=["array", "double braces", "comments"])
def test_parse_stop_words(source, words):
    assert parse_stop_words(source) == words


def test_parse_stop_words_refuses_a_file_without_the_list():
    with pytest.raises(ValueError):
        parse_stop_words('// kStopWords moved\nconstexpr int kStopWordCount = 3;')


@pytest.mark.parametrize("text, expected", [
    ("Caroline: What's up?", ["caroline", "what", "s", "up"]),
    ("Café naïve", ["cafe", "naive"]),
    ("snake_case 2023-05-08", ["snake", "case", "2023", "05", "08"]),
])
def test_tokens(text, expected):
    assert tokens(text) == expected


def test_neighbours_share_a_score_within_their_session_only():
    texts = ["alpha", "beta", "gamma", "delta", "epsilon"]
    sessions = ["a", "a", "a", "b", "b"]
    index = Index(texts, sessions, stem=lambda words: words, stop=frozenset({"the"}))
    # gamma itself, then beta before it; delta, next in the list but of another
    # session, gets nothing, and turns with no score are not results.
    assert index.search("the gamma", 10) == [2, 1]
    assert index.search("delta", 10) == [3, 4]
    assert index.search("the", 10) == []
