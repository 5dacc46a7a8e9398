"""Command lines: options before arguments, whole numbers and paths checked, and what cannot be
used refused with a reason (exit code 2)."""
import re

from .console import say
from .names import escape


class UsageError(Exception):
    """A command line, list or output folder that cannot be used: said why, exit code 2."""


def parse_options(argv, valued, flags, usage):
    """"--name value" for a valued name and "--name" for a flag, until the first argument that
    does not start with a dash (or "--"); -h or --help prints USAGE and exits with 0. Returns
    the options by name and the arguments after them."""
    options, position = {}, 0
    while position < len(argv):
        argument = argv[position]
        if argument == "--":
            position += 1
            break
        if argument in ("-h", "--help"):
            say(usage)
            raise SystemExit(0)
        if not argument.startswith("-"):
            break
        name = argument[2:] if argument.startswith("--") else None
        if name in valued:
            if position + 1 >= len(argv):
                raise UsageError(f"{escape(argument)} needs a value\n{usage}")
            options[name] = argv[position + 1]
            position += 2
        elif name in flags:
            options[name] = True
            position += 1
        else:
            raise UsageError(f"unknown option {escape(argument)}\n{usage}")
    return options, argv[position:]


_WHOLE_NUMBER = re.compile("[1-9][0-9]{0,8}")


def whole_number(option, text):
    """TEXT as a whole number from 1 up (at most 9 digits); anything else, an empty text too,
    is refused for OPTION."""
    if not _WHOLE_NUMBER.fullmatch(text):
        raise UsageError(f"{option} takes a whole number from 1 up, not '{escape(text)}'")
    return int(text)


def not_empty(option, text):
    """TEXT, which must not be empty: an empty path is no folder of the caller's choosing."""
    if not text:
        raise UsageError(f"{option} takes a path, not ''")
    return text
