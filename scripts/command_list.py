#!/usr/bin/env python3
"""Writes docs/commands.md, the local API's command list, from the command goldens.

    command_list.py [--check] [ROOT]

Every golden file of command rows (a file ending in .golden whose first line names the
columns "name | gate | before link | argument readers") gives one section. The table
tests/data/commands/answers.table beside the goldens adds, per command, the arguments in
detail (nested shapes, allowed values) and the events it answers with. --check writes
nothing and exits 1 when docs/commands.md is not what this script would write, or when
the answers table names a command that no golden has, or a key or event that the
sources (core/, features/, host/) never write as a string.
"""
import os
import re
import sys

COLUMNS = "name | gate | before link | argument readers"
SKIP_DIRS = {".git", "build", "third_party", "node_modules"}
FIRST = ["service", "link"]
ANSWERS = os.path.join("tests", "data", "commands", "answers.table")
SOURCE_DIRS = ["core", "features", "host"]
CELL_SPLIT = re.compile(r" (?<!\\)\| ")


def goldens(root):
    found = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if not name.endswith(".golden"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            if lines and lines[0].startswith("# ") and COLUMNS in lines[0]:
                found[name[: -len(".golden")]] = lines
    return found


def parse(lines):
    title = lines[0][2:].split(":")[0].strip()
    rows = []
    for line in lines[1:]:
        if not line.strip() or line.startswith("#"):
            continue
        cells = [c.strip() for c in line.split(" | ")]
        if len(cells) != 4:
            raise SystemExit(f"command_list: row not of four columns: {line!r}")
        rows.append(cells)
    return title, rows


def read_answers(root):
    """{command: (arguments in detail, answers)} from the answers table; empty without one."""
    path = os.path.join(root, ANSWERS)
    if not os.path.exists(path):
        return {}
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.strip() or line.startswith("#"):
                continue
            cells = [c.strip() for c in CELL_SPLIT.split(line)]
            if len(cells) != 3:
                raise SystemExit(f"command_list: answers row not of three columns: {line!r}")
            if cells[0] in out:
                raise SystemExit(f"command_list: {cells[0]} twice in the answers table")
            out[cells[0]] = (cells[1], cells[2])
    return out


def named_things(detail, answers):
    """The keys of the shapes ({a, b: …} and "key:" in the arguments) and the events in
    backquotes (`type` or `type/kind`) that a row of the answers table names."""
    keys = set(re.findall(r"\b([a-z][a-z0-9_]*)\??:", detail))
    text = detail + " " + answers
    innermost = re.compile(r"\{([^{}]*)\}")
    while True:
        found = innermost.findall(text)
        if not found:
            break
        for inner in found:
            for part in inner.split(","):
                word = part.strip().split(":")[0].strip().rstrip("?")
                if re.fullmatch(r"[a-z][a-z0-9_]*", word):
                    keys.add(word)
        text = innermost.sub(" ", text)
    events = set()
    for name in re.findall(r"`([a-z_]+(?:/[a-z_]+)?)`", answers):
        events.update(name.split("/"))
    return keys, events


def source_strings(root):
    """Every double-quoted string literal of the C++ sources under SOURCE_DIRS."""
    found = set()
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        found.update(re.findall(r'"([a-z][a-z0-9_]*)"', f.read()))
    return found


def check_answers(root, sections):
    """Complaints about the answers table: unknown commands, keys or events."""
    answers = read_answers(root)
    commands = {row[0] for _, rows in sections.values() for row in rows}
    strings = source_strings(root)
    problems = []
    for command, (detail, said) in sorted(answers.items()):
        if command not in commands:
            problems.append(f"{command}: no such command in the goldens")
        keys, events = named_things(detail, said)
        for key in sorted(keys - strings):
            problems.append(f"{command}: key {key!r} is no string of the sources")
        for event in sorted(events - strings):
            problems.append(f"{command}: event {event!r} is no string of the sources")
    return problems


def render(root):
    sections = {key: parse(lines) for key, lines in goldens(root).items()}
    if not sections:
        raise SystemExit(f"command_list: no command goldens under {root}")
    order = [k for k in FIRST if k in sections]
    order += sorted(k for k in sections if k not in FIRST)
    out = [
        "# Local API commands",
        "",
        "<!-- Generated by scripts/command_list.py from the command goldens; do not edit by hand. -->",
        "",
        "Each command is one frame `{\"type\": NAME, ...}`; the arguments are the other keys. See",
        "[local-api.md](local-api.md) for the frames and the answers.",
        "",
        "- **gate**: `-` the command is refused while the browser lock or stealth mode is on;",
        "  `open` it passes both; `stealth` it passes the browser lock but not stealth mode.",
        "- **before link** (while the link is still starting): `none` needs no link, `silent` is",
        "  dropped without an event, `short` answers «связь ещё запускается», `long` answers",
        "  «связь ещё запускается — попробуйте через пару секунд», `waits` waits for the link",
        "  itself, `self` lets the command decide.",
        "- **arguments**: `key:text` a string (empty when missing), `key:text?` a string or absent,",
        "  `key:flag=D` a boolean with default D, `key:count=D` an unsigned integer, `key:list<=N`",
        "  a list of strings (the first N kept), `key:path` a full local path (from \"/\", no NUL",
        "  byte; any other refuses the command), `key:paths<=N` a list of such paths,",
        "  `key:pairs(name)<=N` a list of objects keyed by name (more than N items refuse the",
        "  command), `key:value` any JSON value, `*:command` the whole command object; below",
        "  them, for the commands of the main jobs, the arguments in detail (nested shapes,",
        "  allowed values).",
        "- **answers**: the events the command answers with (`type`, or `type/kind` for the",
        "  events `link` and `term`, which carry a `kind`); every session receives them.",
        "  Failures answer `{\"type\":\"error\",\"text\":…}`. `—` means no event of its own;",
        "  an empty cell, a command whose answers this list does not describe yet.",
        "",
    ]
    answers = read_answers(root)
    for key in order:
        title, rows = sections[key]
        out += [f"## {title}", "", f"From `{key}.golden`.", "",
                "| command | gate | before link | arguments | answers |", "|---|---|---|---|---|"]
        for name, gate, before, readers in rows:
            args = " ".join(f"`{r}`" for r in readers.split()) if readers != "-" else "—"
            detail, said = answers.get(name, ("-", ""))
            if detail != "-":
                args += "<br>" + detail
            said = "—" if said == "-" else said
            out.append(f"| `{name}` | {gate} | {before} | {args} | {said} |")
        out.append("")
    return "\n".join(out)


def main():
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    target = os.path.join(root, "docs", "commands.md")
    text = render(root)
    if check:
        problems = check_answers(root, {key: parse(lines) for key, lines in goldens(root).items()})
        for p in problems:
            print(f"{ANSWERS}: {p}", file=sys.stderr)
        if problems:
            return 1
        try:
            with open(target, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current != text:
            print("docs/commands.md is out of date: run scripts/command_list.py", file=sys.stderr)
            return 1
        return 0
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
