"""The rows, one a calculation, with the eight columns of the table and names escaped; and the
table of how each calculation ended, printed and written as OUT/summary.tsv."""
import os
import re

from .console import say
from .files import write_file
from .names import describe, escape

COLUMNS = ("run", "algorithm", "request", "exit", "seconds", "result", "result.bin", "status")
# Added to the status of a row that could not be written to OUT/runs/N/row.
NOT_WRITTEN = "row not written"


class Row:
    def __init__(self, calculation_number, algorithm, request, code="-", seconds="-", result="-", spot_file="-",
                 status="not run"):
        self.fields = [str(calculation_number), algorithm, request, code, seconds, result, spot_file, status]

    @classmethod
    def of(cls, calculation, **columns):
        return cls(calculation.number, escape(calculation.algorithm), escape(calculation.request), **columns)

    @property
    def status(self):
        return self.fields[7]

    def mark_not_written(self):
        self.fields[7] += ", " + NOT_WRITTEN

    def line(self):
        return "\t".join(self.fields)

    @classmethod
    def parse(cls, line, number):
        """The row of calculation NUMBER in LINE, or None when it is none."""
        fields = line.split("\t")
        if len(fields) != len(COLUMNS) or fields[0] != str(number) or not all(fields):
            return None
        return cls(*fields[:7], status=fields[7])


def row_path(out, number):
    return os.path.join(out, "runs", str(number), "row")


def read_row(out, calculation):
    """Calculation's row as its step left it in OUT/runs/N/row, or a row that says "no row" where
    there is none that can be read."""
    try:
        with open(row_path(out, calculation.number), "rb") as stream:
            text = stream.read().decode()
        row = Row.parse(text[:-1], calculation.number) if text.endswith("\n") and text.count("\n") == 1 else None
    except (OSError, UnicodeDecodeError):
        row = None
    return row or Row.of(calculation, status="no row")


def _status_kind(status):
    """The kind under which the count line counts a status: its words before the first comma or
    colon, without a number at their end ("killed by signal", "not moved", "not started", "step
    failed")."""
    if status.endswith(", " + NOT_WRITTEN):
        return NOT_WRITTEN
    return re.sub(r" [0-9]+$", "", re.split("[,:]", status)[0])


def report(out, rows):
    """Writes OUT/summary.tsv from ROWS, prints them as a table and the count of those not ok;
    returns 0 when every row is ok and the summary written, 1 otherwise. The table comes from
    ROWS, whatever the disk does."""
    lines = ["\t".join(COLUMNS)] + [row.line() for row in rows]
    summary = os.path.join(out, "summary.tsv")
    try:
        write_file(summary, "".join(line + "\n" for line in lines).encode())
        written, where = True, f"table in {escape(summary)}"
    except OSError as error:
        written, where = False, f"summary.tsv not written ({describe(error)})"
    cells = [line.split("\t") for line in lines]
    widths = [max(len(row[column]) for row in cells) for column in range(len(COLUMNS))]
    for row in cells:
        say("  ".join(cell.ljust(width) for cell, width in zip(row[:-1], widths)) + "  " + row[-1])
    kinds = {}
    for row in rows:
        if row.status != "ok":
            kind = _status_kind(row.status)
            kinds[kind] = kinds.get(kind, 0) + 1
    bad = sum(kinds.values())
    if bad == 0:
        say(f"all {len(rows)} calculations ended with 0 and their results; {where}")
    else:
        counted = ", ".join(f"{count} {kind}" for kind, count in kinds.items())
        say(f"{bad} of {len(rows)} calculations not ok ({counted}); {where}")
    return 0 if bad == 0 and written else 1
