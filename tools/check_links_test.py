#!/usr/bin/env python3
"""The link check against pages made for it: the links it must pass, and the broken ones it must
name, each by its line."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_links.py")

PAGE = """# The `RESULT.bin` file: a page

## Exit codes
## Exit codes
### What a failed run leaves, and why?

[own heading](#the-resultbin-file-a-page) [repeated](#exit-codes-1) [punctuation](#what-a-failed-run-leaves-and-why)
[other page](other.md) [other heading](other.md#the-other-page) [a link's text
over two lines](other.md#the-other-page) [web](https://example.org/x#y)

```sh
[in a code block](missing.md)
# not a heading
```

`[in a code span](missing.md)`
[no such heading](#exit-codes-2)
[no such file](gone.md)
[renamed heading](other.md#the-old-page)
[heading inside a code block](#not-a-heading)
"""


def main():
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "page.md"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(folder, "other.md"), "w") as f:
            f.write("# The other page\n")
        run = subprocess.run([sys.executable, CHECK, "page.md", "other.md"], cwd=folder, capture_output=True, text=True)
    lines = run.stdout.splitlines()
    expected = ["page.md:17: (#exit-codes-2) names no heading of page.md",
                "page.md:18: (gone.md) names no file: gone.md",
                "page.md:19: (other.md#the-old-page) names no heading of other.md",
                "page.md:20: (#not-a-heading) names no heading of page.md"]
    if run.returncode != 1 or lines != expected:
        sys.exit(f"exit status {run.returncode}, output:\n{run.stdout}{run.stderr}\nexpected status 1 and:\n"
                 + "\n".join(expected))
    print("the check passes the good links and names each broken one")


if __name__ == "__main__":
    main()
