#!/usr/bin/env python3
"""Checks the relative links of Markdown files: each must name a file that exists, and its
#anchor a heading of that file, with GitHub's rules for a heading's anchor. A renamed heading or a
moved page thus fails the test suite instead of leaving a reader on the wrong page.

Usage: check_links.py FILE.md...   (exit status 1 and one line per broken link when any is broken)
"""

import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
CODE_SPAN_LINES = re.compile(r"(`+)(?:[^`\n]|\n(?!\s*\n))+?\1")
# [text](target) and ![alt](target); the text may hold code spans but no brackets.
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")


def prose(text):
    """The text with every line of a fenced code block emptied, so that line numbers stay."""
    lines, inside = [], None
    for line in text.split("\n"):
        fence = FENCE.match(line)
        if fence and (inside is None or fence.group(1) == inside):
            inside = fence.group(1) if inside is None else None
            line = ""
        elif inside is not None:
            line = ""
        lines.append(line)
    return "\n".join(lines)


def anchor(heading):
    """GitHub's anchor of a heading's text: markup and punctuation but '-' and '_' dropped, lower
    case, each blank a '-'."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link keeps its text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = "".join(c for c in text.lower() if c.isalnum() or c in "-_ ")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding="utf-8") as f:
            for line in prose(f.read()).split("\n"):
                match = HEADING.match(line)
                if not match:
                    continue
                base = anchor(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = prose(f.read())
    # Code spans go, keeping their line breaks; a link's text may run over several lines.
    text = CODE_SPAN_LINES.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    for match in LINK.finditer(text):
        target = match.group(1)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
            continue  # a URL with a scheme: not ours to check
        file_part, _, fragment = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        where = f"{path}:{text.count(chr(10), 0, match.start()) + 1}: ({target})"
        if not os.path.exists(linked):
            yield f"{where} names no file: {linked}"
        elif fragment and not linked.endswith(".md"):
            yield f"{where} has an anchor into a file that is not Markdown"
        elif fragment and fragment not in anchors(linked):
            yield f"{where} names no heading of {linked}"


def main(paths):
    if not paths:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    broken = [message for path in paths for message in broken_links(path)]
    for message in broken:
        print(message)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
