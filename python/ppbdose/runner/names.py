"""Names as the runner shows them. Every name reaches a table cell, a line of output or a file of
OUT escaped: a backslash as \\\\, a tab as \\t, a newline as \\n, a carriage return as \\r, every other
control character (C0, DEL and the C1 controls U+0080..U+009F, each byte of its UTF-8 as \\xHH),
every byte that is not UTF-8 as \\xHH, and every blank at either end as \\x20, so that a name can neither
shift a row's columns, nor end a line, nor reach a terminal raw, nor hide a blank at its end.
unescape (or printf '%b') gives the bytes back."""
import os
import re

_ESCAPED = re.compile("[\x00-\x1f\x7f-\x9f\\\\\udc80-\udcff]|^ +| +\\Z")
_SHORT = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape_char(match):
    char = match.group()
    if char[0] == " ":  # the blanks at either end
        return "\\x20" * len(char)
    code = ord(char)
    if char in _SHORT:
        return _SHORT[char]
    if code >= 0xdc80:  # a byte that is not UTF-8, as surrogateescape holds it
        return f"\\x{code - 0xdc00:02x}"
    return "".join(f"\\x{byte:02x}" for byte in char.encode())


def escape(name):
    """The bytes (or os.fsencode of the str) of a name, escaped."""
    if isinstance(name, str):
        name = os.fsencode(name)
    return _ESCAPED.sub(_escape_char, name.decode("utf-8", "surrogateescape"))


_UNESCAPE = re.compile(r"\\(\\|t|n|r|x[0-9a-fA-F]{2})")


def unescape(text):
    """The bytes of an escaped name."""
    result = bytearray()
    position = 0
    for match in _UNESCAPE.finditer(text):
        result += text[position:match.start()].encode()
        sequence = match.group(1)
        result += bytes([int(sequence[1:], 16)]) if sequence[0] == "x" else {
            "\\": b"\\", "t": b"\t", "n": b"\n", "r": b"\r"}[sequence]
        position = match.end()
    result += text[position:].encode()
    return bytes(result)


def absolute(path):
    """PATH made absolute against the current folder, every character of it kept."""
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def describe(error):
    """An exception as a short text for a row or a line: an OSError's words and the file it names."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror + (f": {escape(error.filename)}" if error.filename is not None else "")
    return escape(str(error) or type(error).__name__)
