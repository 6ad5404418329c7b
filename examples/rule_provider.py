"""A consolidation provider made of a few rules: no model, no network.

tarnu asks its provider to distil knowledge from batches of conversation
turns. A real host would put a language model here; these rules show the
protocol. Sentences about the user become facts, relationships and events,
each citing the turn it came from; each batch also yields one gist of what
that stretch of conversation talked about, citing all of its turns (without
it, `RuleProvider(gist=False)`, the turns no item cites are passed over and
not offered again).

Some things about the user hold one value at a time: where they live, where
they work, what they are called, their favourite of something. A sentence
that states one ("I moved to Porto", "my favourite colour is green") is a
fact, and two facts that give one of these slots different values
contradict each other: the memory keeps the later one and marks the earlier
one superseded.
"""

import math
import re
import zlib
from collections import Counter
from types import SimpleNamespace

WORD = re.compile(r"[a-z][a-z']+")
SENTENCE = re.compile(r"(?<=[.!?])\s+")
STOP = set("""a an and are as at be but by for from had has have he her his i i'm i've in is it its
just me my of on or our she so that the their them then there they this to too was we were what
when will with you your yes no not do did don't can just really very also about been got get""".split())
TIME = re.compile(r"\b(yesterday|today|tomorrow|last|next|ago|monday|tuesday|wednesday|thursday|friday|"
                  r"saturday|sunday|january|february|march|april|may|june|july|august|september|"
                  r"october|november|december|\d{4})\b", re.I)
PEOPLE = re.compile(r"\b(mother|mom|father|dad|sister|brother|wife|husband|partner|friend|neighbour|"
                    r"neighbor|kids?|son|daughter|colleague|boss)\b", re.I)
ABOUT_ME = re.compile(r"\b(I|I'm|I've|my|me)\b", re.I)
LIKING = re.compile(r"\bI (?:really )?(love|like|enjoy|prefer|hate|dislike)\b", re.I)
# Words with their apostrophes and hyphens, and each mark of punctuation.
TOKEN = re.compile(r"[\w'&-]+|[^\w\s]")

# The phrases that state the value of a slot, which follows them. "..." stands
# for up to three words ("we moved back from Lisbon to Porto"); in a
# favourite those words name what it is the favourite of.
SLOTS = {
    "home": ["i live in", "we live in", "i'm living in", "i moved ... to", "we moved ... to", "i've moved ... to",
             "we've moved ... to"],
    "work": ["i work at", "i work for", "my new job at", "my new job is at", "i got a job at", "i got a new job at",
             "i started at", "i start at", "i started working at", "i'm starting at"],
    "name": ["my name is", "call me", "i'm called"],
    "favourite": ["my favourite ... is", "my favorite ... is"],
}
PHRASES = [(slot, phrase.split()) for slot, phrases in SLOTS.items() for phrase in phrases]
# Slots whose value is a name, written with capitals: "I work at Acme" states
# an employer, "I work at night" does not.
NAMED = {"home", "work", "name"}
# Words that may stand inside a phrase without changing what it states.
FILLERS = {"now", "just", "finally", "actually", "currently", "still", "recently", "also"}
# Lower-case words that may join the capitalised words of one name.
JOINERS = {"of", "de", "da", "do", "del", "&"}
ARTICLES = {"the", "a", "an"}


def words(text):
    return [w for w in WORD.findall(text.lower()) if w not in STOP]


def embed(text, context="", dimension=256):
    """A bag of words hashed into a fixed number of dimensions, unit length:
    sentences sharing words point the same way. The words of the context
    (what the whole batch talked about) weigh in, so that knowledge from one
    stretch of conversation lies close together."""
    vector = [0.0] * dimension
    for weight, part in ((1.0, text), (1.6, context)):
        bag = Counter(words(part))
        norm = math.sqrt(sum(n * n for n in bag.values())) or 1.0
        for word, n in bag.items():
            vector[zlib.crc32(word.encode()) % dimension] += weight * n / norm
    norm = math.sqrt(sum(x * x for x in vector)) or 1.0
    return [x / norm for x in vector]


def claims(text):
    """The one-value slots `text` states, as {slot: value}, the value in lower
    case without punctuation; the first value stated wins.
    claims("Now I live in Porto, and I work at Acme & Co.") is
    {"home": "porto", "work": "acme co"}."""
    tokens = TOKEN.findall(text.replace("\u2019", "'"))
    # The fillers are left out of the words the phrases are matched on;
    # `at` maps each of those words back to its token.
    at = [i for i, token in enumerate(tokens) if token.lower() not in FILLERS]
    lower = [tokens[i].lower() for i in at]
    found = {}
    for start in range(len(lower)):
        for slot, phrase in PHRASES:
            matched = _phrase(lower, start, phrase)
            if matched is None:
                continue
            end, gap = matched
            if slot == "favourite":
                if not gap:
                    continue  # a favourite names what it is the favourite of
                slot = f"favourite {' '.join(gap)}"
            value = _value(tokens, at[end] if end < len(at) else len(tokens), named=slot in NAMED)
            if value:
                found.setdefault(slot, value)
    return found


def _phrase(lower, start, phrase):
    """Where the words after `phrase` begin when it starts at lower[start], with
    the words its "..." stood for; None when it does not start there."""
    i, gap = start, []
    for k, part in enumerate(phrase):
        if part == "...":
            continue
        if k and phrase[k - 1] == "...":
            # Up to three words, no punctuation, then the next word of the phrase.
            while i < len(lower) and lower[i] != part and len(gap) < 3 and lower[i][0].isalnum():
                gap.append(lower[i])
                i += 1
        if i == len(lower) or lower[i] != part:
            return None
        i += 1
    return i, gap


def _value(tokens, i, named):
    """The value that starts at tokens[i], after any article: the capitalised
    words of a name ("the Museum of Modern Art") when `named`, else the words up
    to the first stop word or mark of punctuation, four at most. In lower case
    without punctuation; "" when there is none."""
    if i < len(tokens) and tokens[i].lower() in ARTICLES:
        i += 1
    value = []
    for k in range(i, len(tokens)):
        token = tokens[k]
        if named:
            capital = token[0].isupper() and token != "I" and not token.startswith("I'")
            joins = value and token.lower() in JOINERS and k + 1 < len(tokens) and tokens[k + 1][0].isupper()
            if not (capital or joins):
                break
        elif not token[0].isalnum() or token.lower() in STOP or len(value) == 4:
            break
        value.append(token)
    return " ".join(re.findall(r"\w+", " ".join(value).lower()))


class RuleProvider:
    def __init__(self, gist=True):
        self.gist = gist

    def extract_knowledge(self, episodes):
        items = []
        common = [w for w, _ in Counter(w for e in episodes for w in words(e.content)).most_common(4)]
        for episode in episodes:
            for sentence in SENTENCE.split(episode.content):
                stated = claims(sentence)
                if stated:
                    # A fact whatever else it mentions, however short: the
                    # memory weighs a new value against the old only within
                    # one type. Its vector leans on its slots rather than on
                    # the batch, so that what is said of one slot at
                    # different times lies close together.
                    kind, context = "fact", " ".join(stated)
                elif len(words(sentence)) < 3 or not ABOUT_ME.search(sentence):
                    continue
                else:
                    kind = "event" if TIME.search(sentence) else "relationship" if PEOPLE.search(sentence) else "fact"
                    context = " ".join(common)
                items.append(SimpleNamespace(content=sentence.strip(), node_type=kind, confidence=0.7,
                                             source_episodes=[episode.id], embedding=embed(sentence, context)))
        if not self.gist:
            return items
        sessions = ", ".join(sorted({e.session_id for e in episodes}))
        items.append(SimpleNamespace(content=f"{sessions}: talked about {', '.join(common) or 'little'}",
                                     node_type="event", confidence=0.5,
                                     source_episodes=[e.id for e in episodes]))
        return items

    def extract_impressions(self, interaction):
        liking = LIKING.search(interaction.text)
        if not liking:
            return []
        valence = -0.8 if liking.group(1).lower() in ("hate", "dislike") else 0.8
        return [SimpleNamespace(domain="taste", observation=interaction.text, valence=valence)]

    def detect_contradiction(self, new, old):
        """Whether `new` gives a slot that `old` states another value."""
        stated = claims(old.content)
        return any(slot in stated and stated[slot] != value for slot, value in claims(new.content).items())

    def detect_contradictions(self, pairs):
        return [self.detect_contradiction(new, old) for new, old in pairs]
