"""TEMPORARY: a stand-in for the engine's stop words, used by the BM25 peer
(bench/peer_bm25.py) only while engine/src/text/stop_words.cpp does not exist.
Once it does, the peer reads the engine's list from that file and this module
is no longer imported: delete it then.

English function words (articles, pronouns, auxiliaries and modals,
prepositions, conjunctions, determiners, question words, common function
adverbs) and the fragments the tokenizer leaves of contractions ("what's" is
"what" "s", "don't" is "don" "t"). No content words.
"""

TEMPORARY_STOP_WORDS = frozenset((
    "a", "about", "above", "across", "after", "again", "against", "ain", "all", "along", "already",
    "also", "although", "am", "among", "an", "and", "another", "any", "are", "aren", "around",
    "as", "at", "be", "because", "been", "before", "behind", "being", "below", "beneath", "beside",
    "besides", "between", "beyond", "both", "but", "by", "can", "could", "couldn", "d", "did",
    "didn", "do", "does", "doesn", "doing", "don", "down", "during", "each", "either", "else",
    "even", "ever", "every", "except", "few", "for", "from", "had", "hadn", "has", "hasn", "have",
    "haven", "having", "he", "her", "here", "hers", "herself", "him", "himself", "his", "how", "i",
    "if", "in", "inside", "into", "is", "isn", "it", "its", "itself", "just", "ll", "m", "many",
    "may", "me", "might", "mightn", "mine", "more", "most", "much", "must", "mustn", "my",
    "myself", "near", "needn", "neither", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "onto", "or", "other", "ought", "our", "ours", "ourselves", "out", "outside", "over",
    "own", "quite", "rather", "re", "s", "same", "shall", "shan", "she", "should", "shouldn",
    "since", "so", "some", "still", "such", "t", "than", "that", "the", "their", "theirs", "them",
    "themselves", "then", "there", "these", "they", "this", "those", "though", "through",
    "throughout", "till", "to", "too", "toward", "towards", "under", "unless", "until", "up",
    "upon", "us", "ve", "very", "via", "was", "wasn", "we", "were", "weren", "what", "when",
    "where", "whereas", "whether", "which", "while", "who", "whom", "whose", "why", "will", "with",
    "within", "without", "won", "would", "wouldn", "yet", "you", "your", "yours", "yourself",
    "yourselves",
))
