#!/usr/bin/python3
"""Prints a code block of a Markdown file, found by the name of the comment before it, so that
scripts can run or save what the README shows instead of a copy of it that could drift.

A block is named by an HTML comment, which a reader of the rendered page does not see, on the
line before its opening fence (blank lines between are allowed):

    <!-- ci: cpp-static -->
    ```sh
    ...
    ```

    scripts/readme-block.py FILE NAME    prints the block named NAME, its fences left out
    scripts/readme-block.py FILE         lists the names in FILE, one a line

A name given twice, a comment with no block after it, or an unclosed block is an error, and so
is asking for a name that is not there.
"""
import re
import sys

MARKER = re.compile(r"^<!--\s*ci:\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")


def blocks(path):
    """The named blocks of the file, name to text, in the file's order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = {}
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        i += 1
        if not marker:
            continue
        name = marker.group(1)
        where = f"{path}:{i}"
        if name in found:
            raise SystemExit(f"{where}: the name {name} is given twice")
        while i < len(lines) and not lines[i].strip():
            i += 1
        opening = FENCE.match(lines[i]) if i < len(lines) else None
        if not opening:
            raise SystemExit(f"{where}: no code block follows the name {name}")
        fence = opening.group(1)
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{where}: the block named {name} is not closed")
        i += 1
        found[name] = "".join(line + "\n" for line in body)
    return found


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit(f"usage: {argv[0]} FILE [NAME]")
    found = blocks(argv[1])
    if len(argv) == 2:
        for name in found:
            print(name)
        return
    if argv[2] not in found:
        raise SystemExit(f"{argv[1]} has no block named {argv[2]} (it has: {', '.join(found)})")
    sys.stdout.write(found[argv[2]])


if __name__ == "__main__":
    main(sys.argv)
