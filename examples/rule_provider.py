"""A consolidation provider made of a few rules: no model, no network.

tarnu asks its provider to distil knowledge from batches of conversation
turns. A real host would put a language model here; these rules show the
protocol. Sentences about the user become facts, relationships and events,
each citing the turn it came from; each batch also yields one gist of what
that stretch of conversation talked about, citing all of its turns (without
it, `RuleProvider(gist=False)`, the turns no item cites are passed over and
not offered again).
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


class RuleProvider:
    def __init__(self, gist=True):
        self.gist = gist

    def extract_knowledge(self, episodes):
        items = []
        common = [w for w, _ in Counter(w for e in episodes for w in words(e.content)).most_common(4)]
        for episode in episodes:
            for sentence in SENTENCE.split(episode.content):
                if len(words(sentence)) < 3 or not ABOUT_ME.search(sentence):
                    continue
                kind = "event" if TIME.search(sentence) else "relationship" if PEOPLE.search(sentence) else "fact"
                items.append(SimpleNamespace(content=sentence.strip(), node_type=kind, confidence=0.7,
                                             source_episodes=[episode.id],
                                             embedding=embed(sentence, " ".join(common))))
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

    def detect_contradiction(self, a, b):
        return set(words(a.content)) == set(words(b.content)) and ("not" in a.content) != ("not" in b.content)
