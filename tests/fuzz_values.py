"""Values and oracles shared by the property-based tests (tests/test_fuzz_*.py).

The strategies draw what a careless or hostile caller could hand the module:
texts of every script, empty, blank, with NUL, with lone surrogates, and at
both sides of the 100 KB limits; integers at and beyond every range; floats
that are NaN, infinite, subnormal or negative zero; and objects of the wrong
type, including ones whose __index__, __float__ or __str__ raise. The oracles
say what the module promises for each: the converted value, or the exception.
"""

import math
import operator
import os
import struct
import unicodedata

from hypothesis import strategies as st

import tarnu

# --- Limits the module documents --------------------------------------------------

I64 = (-(2**63), 2**63 - 1)
U32 = (0, 2**32 - 1)
U64 = (0, 2**64 - 1)
TEXT_LIMIT = 102400  # bytes of UTF-8, for episode content and query text
ROLES = ("user", "assistant", "system")
SEMANTIC_TYPES = ("fact", "relationship", "event", "concept")
NODE_KINDS = ("episode", "semantic", "preference", "category")

# Unicode's White_Space: what the engine trims before calling a text empty.
# (Python's str.isspace also counts U+001C..U+001F, which are not.)
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def is_blank(text):
    return text.strip(WHITE_SPACE) == ""


def utf8_size(text):
    return len(text.encode("utf-8", "surrogatepass"))


def has_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)


def scaled(examples):
    """A test's own number of examples, multiplied in the long run."""
    return examples * 40 if os.environ.get("TARNU_FUZZ") == "long" else examples


# --- Hostile objects ---------------------------------------------------------------


class Boom(Exception):
    """Raised by the dunder methods of the objects below."""


class RaisesIndex:
    def __index__(self):
        raise Boom("__index__")


class RaisesFloat:
    def __float__(self):
        raise Boom("__float__")


class RaisesStr:
    def __str__(self):
        raise Boom("__str__")

    def __repr__(self):
        return "RaisesStr()"


class IndexOf:
    """__index__ returns what it was given (an int, a huge int, or not an int)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOf:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


# --- Strategies ----------------------------------------------------------------------

SPECIAL_INTS = [0, 1, -1, 5, 2**31 - 1, 2**31, 2**32 - 1, 2**32, -(2**32), 2**63 - 1, 2**63, -(2**63), -(2**63) - 1,
                2**64 - 1, 2**64, -(2**64), 10**40, -(10**40), 10**400]
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324,
                  2.2250738585072014e-308, 1.401298464324817e-45, 7e-46, 3.4028234663852886e38, 3.4028235677973366e38,
                  3.5e38, 1.7976931348623157e308, 1e-5, 0.99]

integers = st.one_of(st.sampled_from(SPECIAL_INTS), st.integers(),
                     st.integers(min_value=-(2**70), max_value=2**70))
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(), st.floats(allow_subnormal=True, width=32))

lone_surrogates = st.integers(0xD800, 0xDFFF).map(chr)
any_char = st.characters(codec="utf-8")  # every scalar value, surrogates excluded
printable_ascii = st.characters(min_codepoint=0x20, max_codepoint=0x7E)


def sized_text(size, unit):
    """A text of exactly `size` bytes of UTF-8: copies of `unit`, then ASCII."""
    width = utf8_size(unit)
    count = size // width
    return unit * count + "a" * (size - count * width)


# Texts right at both sides of the 100 KB limit, in every width of character.
limit_texts = st.builds(sized_text, st.sampled_from([TEXT_LIMIT - 1, TEXT_LIMIT, TEXT_LIMIT + 1, TEXT_LIMIT + 3]),
                        st.sampled_from(["x", "é", "€", "\U0001f600", "\x00", " "]))

texts = st.one_of(
    st.text(any_char, max_size=40),
    st.text(printable_ascii, min_size=1, max_size=20),
    st.text(st.sampled_from(WHITE_SPACE + "\x1c\x1d\x1e\x1f\u200b\ufeff"), max_size=6),
    st.sampled_from(["", "\x00", "a\x00b", " \x00 ", "\\", '"', "'", "\u0301x", "\U0010ffff", "\ufffd", "%s%n", "*",
                     "NEAR(a b)", '"unterminated', "a OR b", "-x", "col:x", "^x", "user", "fact", "episode"]),
    limit_texts,
    st.lists(st.one_of(any_char, lone_surrogates), min_size=1, max_size=8).map("".join),
)
valid_texts = texts.filter(lambda t: not has_surrogate(t))

wrong_types = st.sampled_from([
    None, b"bytes", bytearray(b"x"), memoryview(b"x"), [], (), {}, set(), object(), 1j, RaisesIndex(), RaisesFloat(),
    RaisesStr(), IndexOf(1.5), IndexOf("1"), IndexOf(2**64), IndexOf(-1), IndexOf(7), FloatOf("x"), FloatOf(0.25),
    FloatOf(math.nan), ListSub(), TupleSub(), True, False, IntSub(3), FloatSub(2.5), StrSub("user"), print, tarnu.Tarnu,
    tarnu.PyQuery("q"), tarnu.PyKnowledgeFilter(), tarnu.PyInteraction("t", "user", "s", 1), Ellipsis,
])

any_value = st.one_of(texts, integers, floats, wrong_types, st.builds(StrSub, texts), st.builds(IntSub, integers),
                      st.builds(FloatSub, floats))


# --- What each kind of parameter makes of a value ----------------------------------------
# A kind's `expect(value)` returns (None, converted) when the value converts,
# or (exception type, None) when it does not.


def f32(value):
    """A double narrowed to single precision as the module narrows it."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


def _index(value, low, high):
    try:
        number = operator.index(value)
    except Exception as error:  # noqa: BLE001 - the interpreter's own exception is the expectation
        return type(error), None
    if not low <= number <= high:
        return OverflowError, None
    return None, int(number)


def _float(value):
    try:
        math.isnan(value)  # converts exactly as PyFloat_AsDouble does
    except Exception as error:  # noqa: BLE001
        return type(error), None
    if isinstance(value, float):
        return None, float(value)
    try:
        return None, float(value)  # __float__, else __index__
    except OverflowError:
        return OverflowError, None


class Kind:
    def __init__(self, name, expect):
        self.name = name
        self.expect = expect

    def __repr__(self):
        return self.name


def _str(value):
    if not isinstance(value, str):
        return TypeError, None
    if has_surrogate(value):
        return UnicodeEncodeError, None
    return None, str(value)


STR = Kind("str", _str)
I64_KIND = Kind("i64", lambda v: _index(v, *I64))
U32_KIND = Kind("u32", lambda v: _index(v, *U32))
U64_KIND = Kind("u64", lambda v: _index(v, *U64))
F32_KIND = Kind("f32", lambda v: (lambda e, x: (e, None if e else f32(x)))(*_float(v)))
OBJECT = Kind("object", lambda v: (None, v))


def _bool(value):
    if type(value) is not bool:
        return TypeError, None
    return None, value


BOOL = Kind("bool", _bool)


def _sentiment(value):
    error, number = F32_KIND.expect(value)
    if error:
        return error, None
    return (None, number) if math.isfinite(number) else (ValueError, None)


SENTIMENT = Kind("sentiment", _sentiment)


def _items(value, item_kind):
    """The converted items of a list or tuple, or the first failure."""
    if not isinstance(value, (list, tuple)):
        return TypeError, None
    items = []
    for item in value:
        error, converted = item_kind.expect(item)
        if error:
            return error, None
        items.append(converted)
    return None, items


TEXT_LIST = Kind("list of str", lambda v: _items(v, STR))


def _embedding(value):
    error, numbers = _items(value, F32_KIND)
    if error:
        return error, None
    if not numbers or not all(math.isfinite(x) for x in numbers):
        return ValueError, None
    return None, numbers


EMBEDDING = Kind("embedding", _embedding)


def _fusion_weights(value):
    error, weights = _items(value, F32_KIND)
    if error:
        return error, None
    if len(weights) != 3 or not all(math.isfinite(w) and w >= 0 for w in weights):
        return ValueError, None
    return None, tuple(weights)


FUSION_WEIGHTS = Kind("fusion weights", _fusion_weights)


def optional(kind):
    return Kind(f"optional {kind.name}", lambda v: (None, None) if v is None else kind.expect(v))


def instance_of(cls, check=None):
    """An instance of a value class; `check(value)` may add a ValueError."""

    def expect(value):
        if not isinstance(value, cls):
            return TypeError, None
        if check is not None and not check(value):
            return ValueError, None
        return None, value

    return Kind(cls.__name__, expect)


NEW_EPISODE = instance_of(tarnu.PyNewEpisode, lambda e: e.role in ROLES)
INTERACTION = instance_of(tarnu.PyInteraction, lambda i: i.role in ROLES)
KNOWLEDGE_FILTER = instance_of(tarnu.PyKnowledgeFilter, lambda f: f.node_type is None or f.node_type in SEMANTIC_TYPES)


def _episode_list(value):
    if not isinstance(value, (list, tuple)):
        return TypeError, None
    for item in value:
        error, _ = NEW_EPISODE.expect(item)
        if error:
            return error, None
    return None, list(value)


EPISODE_LIST = Kind("list of PyNewEpisode", _episode_list)


# --- The quoted form of a text, as representations show it ---------------------------------

_ESCAPES = {"\\": "\\\\", '"': '\\"', "\t": "\\t", "\r": "\\r", "\n": "\\n", "\x00": "\\0"}


def quoted(text):
    out = ['"']
    for i, ch in enumerate(text):
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
            continue
        cp = ord(ch)
        if cp < 0x80:
            printable = 0x20 <= cp < 0x7F
        else:
            printable = ch.isprintable() and not (i == 0 and unicodedata.category(ch) in ("Mn", "Me"))
        out.append(ch if printable else "\\u{%x}" % cp)
    out.append('"')
    return "".join(out)


# --- Engine messages ---------------------------------------------------------------------------

ENGINE_PREFIXES = ("database error in ", "not found: ", "invalid input: ", "serialization error: ", "provider error: ")


def is_engine_error(error):
    return type(error) is RuntimeError and str(error).startswith(ENGINE_PREFIXES)
