#include "engine/src/text/stop_words.hpp"

#include <algorithm>

namespace tarnu {
namespace {

// Articles and determiners, personal and indefinite pronouns, auxiliaries and
// modals, prepositions, conjunctions, the question words and the commonest
// function adverbs, with the contraction pieces the tokenizer leaves ("s",
// "t", "d", "ll", "m", "re", "ve", "don", "didn", "isn", ...). No content
// words ("like", "time", "people", "good", "new", "first", "day"...), even
// where other lists have them: a query that loses them loses its subject.
// Two contraction-like words are left out on purpose because the lower-case
// token is ambiguous: "won" ("won't", but also the past of "win": "who won
// the race") and "may" (the modal, but also the month the temporal questions
// ask about). Spatial prepositions that carry the question's meaning
// ("behind", "inside", "near") are left out too.
//
// Sorted by byte and free of duplicates (checked below), so membership is one
// binary search; a constant array of views needs no initialisation at start.
constexpr std::string_view kStopWords[] = {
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
};

static_assert(std::ranges::is_sorted(kStopWords));
static_assert(std::ranges::adjacent_find(kStopWords) == std::ranges::end(kStopWords));

}  // namespace

bool is_stop_word(std::string_view token) { return std::ranges::binary_search(kStopWords, token); }

std::span<const std::string_view> stop_words() { return kStopWords; }

}  // namespace tarnu
