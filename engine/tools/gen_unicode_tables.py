#!/usr/bin/env python3
"""Writes the Unicode property tables of the query sanitiser as a C++ header.

Reads three files of the Unicode Character Database (as installed by Debian's
unicode-data package):

  DerivedCoreProperties.txt  the Alphabetic property
  UnicodeData.txt            the general categories Nd, Nl and No
  UnicodeData.txt            also the simple lowercase mappings
  PropList.txt               the White_Space property

and writes two sorted tables of disjoint, non-adjacent code point ranges,
alphanumeric (Alphabetic or Nd, Nl, No) and white space, and the lowercase
mappings as runs of code points that share one offset. Standard library only,
so that any Python 3 that runs the build can run it.

Usage: gen_unicode_tables.py UCD_DIR OUTPUT
"""

import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
NUMERIC_CATEGORIES = {"Nd", "Nl", "No"}


class UcdError(Exception):
    pass


def parse_code_points(field, path, line_number):
    """'0041' or '0041..005A' as an inclusive (first, last) pair."""
    parts = field.strip().split("..")
    try:
        values = [int(p, 16) for p in parts]
    except ValueError:
        raise UcdError(f"{path}:{line_number}: bad code point field {field!r}")
    if len(values) not in (1, 2):
        raise UcdError(f"{path}:{line_number}: bad code point field {field!r}")
    first, last = values[0], values[-1]
    if not 0 <= first <= last <= MAX_CODE_POINT:
        raise UcdError(f"{path}:{line_number}: bad range {field!r}")
    return first, last


def read_property(path, name):
    """The ranges of the binary property `name` in a file of the
    PropList.txt form: 'code points ; property # comment'."""
    ranges = []
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            data = line.split("#", 1)[0]
            if not data.strip():
                continue
            fields = [x.strip() for x in data.split(";")]
            # Compared whole: PropList.txt also holds Pattern_White_Space.
            if len(fields) >= 2 and fields[1] == name:
                ranges.append(parse_code_points(fields[0], path, line_number))
    if not ranges:
        raise UcdError(f"{path}: no code point has the property {name}")
    return ranges


def read_categories(path, categories):
    """The ranges of the code points whose general category is one of
    `categories`, from UnicodeData.txt. Large blocks are given there as two
    lines, '<Name, First>' and '<Name, Last>', which stand for every code
    point between them."""
    ranges = []
    pending_first = None
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            if not line.strip():
                continue
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                raise UcdError(f"{path}:{line_number}: too few fields")
            code_point, _ = parse_code_points(fields[0], path, line_number)
            name, category = fields[1], fields[2]
            if name.endswith(", First>"):
                if pending_first is not None:
                    raise UcdError(f"{path}:{line_number}: range opened twice")
                pending_first = (code_point, category)
                continue
            if name.endswith(", Last>"):
                if pending_first is None or pending_first[1] != category:
                    raise UcdError(f"{path}:{line_number}: range end without its start")
                first = pending_first[0]
                pending_first = None
            else:
                if pending_first is not None:
                    raise UcdError(f"{path}:{line_number}: range start without its end")
                first = code_point
            if category in categories:
                ranges.append((first, code_point))
    if pending_first is not None:
        raise UcdError(f"{path}: the file ends inside a range")
    if not ranges:
        raise UcdError(f"{path}: no code point has a category among {sorted(categories)}")
    return ranges


def read_lowercase(path):
    """(code point, its simple lowercase mapping) for every code point that
    has one, from field 13 of UnicodeData.txt, in code point order."""
    pairs = []
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split(";")
            if len(fields) < 14 or not fields[13]:
                continue
            code_point, _ = parse_code_points(fields[0], path, line_number)
            lower, _ = parse_code_points(fields[13], path, line_number)
            pairs.append((code_point, lower))
    if not pairs:
        raise UcdError(f"{path}: no lowercase mapping found")
    return sorted(pairs)


def lowercase_runs(pairs):
    """The mappings as runs (first, last, stride, offset): every code point
    first, first + stride, ... last maps to itself plus offset. Case pairs
    come in blocks (A..Z, +32) or alternate (U+0100, U+0102, ..., +1), so a
    few hundred runs hold well over a thousand mappings."""
    runs = []
    for code_point, lower in pairs:
        offset = lower - code_point
        if runs:
            first, last, stride, run_offset = runs[-1]
            step = code_point - last
            if run_offset == offset and step in (1, 2) and (first == last or step == stride):
                runs[-1] = (first, code_point, step, offset)
                continue
        runs.append((code_point, code_point, 1, offset))
    return runs


def merge(ranges):
    """Sorted, with overlapping and adjacent ranges joined."""
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def contains(ranges, code_point):
    return any(first <= code_point <= last for first, last in ranges)


def check(alphanumeric, white_space):
    """A few code points whose properties every Unicode version agrees on:
    a parse that went wrong shows up here rather than in a query."""
    expectations = [
        (ord("A"), True, False), (ord("z"), True, False), (ord("0"), True, False),
        (ord("_"), False, False), (ord("*"), False, False),
        (ord(" "), False, True), (ord("\t"), False, True),
        (0x00A0, False, True), (0x3000, False, True),
        (0x00B2, True, False), (0x216B, True, False), (0x4E00, True, False),
        (0xAC00, True, False), (0x0301, False, False),
    ]
    for code_point, alnum, space in expectations:
        if contains(alphanumeric, code_point) != alnum or contains(white_space, code_point) != space:
            raise UcdError(f"unexpected properties for U+{code_point:04X}: the UCD files look damaged")
    for first, last in white_space:
        if any(a_first <= last and first <= a_last for a_first, a_last in alphanumeric):
            raise UcdError("a code point is both alphanumeric and white space")


def ucd_version(path):
    """'15.0.0' from the first line '# DerivedCoreProperties-15.0.0.txt'."""
    with open(path, encoding="utf-8") as f:
        match = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return match.group(1) if match else "unknown"


def table(name, ranges):
    lines = [f"constexpr CodePointRange {name}[] = {{"]
    for first, last in ranges:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    lines.append("};")
    return "\n".join(lines)


def lowercase_table(runs):
    lines = ["constexpr LowercaseRun kLowercase[] = {"]
    for first, last, stride, offset in runs:
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}, {stride}, {offset}}},")
    lines.append("};")
    return "\n".join(lines)


def render(version, alphanumeric, white_space, lowercase):
    size = 8 * (len(alphanumeric) + len(white_space)) + 16 * len(lowercase)
    return f"""\
// Generated by engine/tools/gen_unicode_tables.py from the Unicode Character
// Database {version}. Do not edit: change the script or the UCD files.
//
// Sorted, disjoint, non-adjacent inclusive ranges of code points.
// Alphanumeric: Alphabetic, or general category Nd, Nl or No ({len(alphanumeric)} ranges).
// White space: White_Space ({len(white_space)} ranges).
// Lowercase: simple lowercase mappings ({len(lowercase)} runs).
// Together {size} bytes.
#pragma once

namespace tarnu::unicode_tables {{

struct CodePointRange {{
  char32_t first;
  char32_t last;
}};

{table("kAlphanumeric", alphanumeric)}

{table("kWhiteSpace", white_space)}

// Every code point first, first + stride, ..., last lowercases to itself
// plus offset. Sorted and disjoint.
struct LowercaseRun {{
  char32_t first;
  char32_t last;
  char32_t stride;
  int offset;
}};

{lowercase_table(lowercase)}

}}  // namespace tarnu::unicode_tables
"""


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    ucd_dir, output = argv[1], argv[2]
    derived = os.path.join(ucd_dir, "DerivedCoreProperties.txt")
    unicode_data = os.path.join(ucd_dir, "UnicodeData.txt")
    prop_list = os.path.join(ucd_dir, "PropList.txt")
    try:
        alphanumeric = merge(read_property(derived, "Alphabetic")
                             + read_categories(unicode_data, NUMERIC_CATEGORIES))
        white_space = merge(read_property(prop_list, "White_Space"))
        check(alphanumeric, white_space)
        lowercase = lowercase_runs(read_lowercase(unicode_data))
        text = render(ucd_version(derived), alphanumeric, white_space, lowercase)
    except (OSError, UcdError) as e:
        print(f"gen_unicode_tables: {e}", file=sys.stderr)
        return 1
    # Written whole and renamed, so an interrupted run leaves no half table.
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
