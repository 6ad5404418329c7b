"""TEMPORARY: a stand-in for the engine's stop words, used by the BM25 peer
(bench/peer_bm25.py) only while engine/src/text/stop_words.cpp is not in this
tree. Once it is, the peer reads the engine's list from that file and this
module is no longer imported: delete it then.

A copy of the list as it is being written for the engine: English function
words (articles, determiners, pronouns, auxiliaries and modals, prepositions,
conjunctions, question words, common function adverbs) and the pieces the
tokenizer leaves of contractions ("what's" is "what" "s", "don't" is "don"
"t"). No content words; "won" and "may" stay out (the past of "win", the
month), and so do spatial prepositions that carry a question's meaning.
"""

TEMPORARY_STOP_WORDS = frozenset((
    "a", "about", "above", "across", "after", "again", "against", "ain", "all", "along", "already",
    "also", "although", "am", "among", "an", "and", "another", "any", "anyone", "anything", "are",
    "aren", "around", "as", "at", "be", "because", "been", "before", "being", "below", "between",
    "both", "but", "by", "can", "could", "couldn", "d", "did", "didn", "do", "does", "doesn",
    "doing", "don", "down", "during", "each", "either", "else", "even", "ever", "every",
    "everyone", "everything", "except", "few", "for", "from", "further", "had", "hadn", "has",
    "hasn", "have", "haven", "having", "he", "her", "here", "hers", "herself", "him", "himself",
    "his", "how", "however", "i", "if", "in", "into", "is", "isn", "it", "its", "itself", "just",
    "ll", "m", "many", "me", "might", "mightn", "mine", "more", "most", "much", "must", "mustn",
    "my", "myself", "needn", "neither", "never", "no", "none", "nor", "not", "nothing", "now",
    "of", "off", "on", "once", "only", "or", "other", "ought", "our", "ours", "ourselves", "out",
    "over", "own", "perhaps", "quite", "rather", "re", "really", "s", "same", "shall", "shan",
    "she", "should", "shouldn", "since", "so", "some", "someone", "something", "still", "such",
    "t", "than", "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these",
    "they", "this", "those", "though", "through", "to", "too", "under", "unless", "until", "up",
    "us", "ve", "very", "was", "wasn", "we", "were", "weren", "what", "when", "where", "whether",
    "which", "while", "who", "whom", "whose", "why", "will", "with", "within", "without", "would",
    "wouldn", "yet", "you", "your", "yours", "yourself", "yourselves",
))
