#!/usr/bin/env python3
"""Replaces each include of core/link/common.h by the headers of the names the file uses.

Run at the repository root. Every .h/.cpp under the source folders that includes
"core/link/common.h" gets, in that line's place, the includes of the headers whose
declared names it uses (a word outside comments and string literals, not a member after
"." or "->"), with its block of quoted includes kept sorted. A file that reached the
old header only through other project headers gets the new headers it uses added to its
last block of quoted includes. Then core/link/common.h and core/link/common.cpp are
deleted. A second run changes nothing.
"""

import os
import re
import sys

OLD = "core/link/common.h"
OLD_SOURCE = "core/link/common.cpp"
FOLDERS = ["base", "platform", "core", "features", "host", "tests", "bench"]

# The new headers and the names each declares.
HEADERS = {
    "core/link/device_connect.h": [
        "conn_path_text", "conn_slot", "own_device_addr", "paired_device_addr", "err_connect",
    ],
    "core/link/device_kinds.h": [
        "kind_is_stationary", "device_kind_current", "sec_kind_is_stationary",
        "this_device_is_stationary", "device_is_stationary", "device_is_headless",
        "any_stationary_device",
    ],
    "core/link/device_names.h": [
        "own_id", "device_name", "short_id", "device_name_of", "names_for_ids", "device_names_json",
    ],
    "core/link/file_names.h": ["clean_file_name"],
    "core/link/node_time.h": ["link_now_ms", "device_fresh", "device_fresh_stamp"],
    "core/link/own_devices.h": [
        "is_own_device", "own_device_ids", "kRemovedDeviceRefusal", "device_removed",
        "is_live_own_device", "live_own_device_ids", "topo_snapshot", "sec_copy",
    ],
    "core/link/ui_events.h": [
        "emit_ui_event", "emit_toast", "emit_error", "emit_failure", "node_log",
    ],
}
CONSTANTS = {"kRemovedDeviceRefusal"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
OLD_RE = re.compile(r'^\s*#\s*include\s+"' + re.escape(OLD) + r'"[^\n]*\n?', re.M)
# Comments, string literals (raw ones too) and character literals (not a digit
# separator), so names in them do not count.
NOISE_RE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|(?<!\w)\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def code_of(text):
    return NOISE_RE.sub(" ", text)


def uses(code, name):
    # A function counts where it is called or its address taken, so that a variable or
    # parameter of the same name (own_id, device_name, ...) does not; a constant anywhere.
    word = r"(?<![\w.])(?<!->)" + re.escape(name)
    pattern = word + r"\b" if name in CONSTANTS else word + r"\s*\(|&\s*" + word + r"\b"
    return re.search(pattern, code) is not None


def wanted_headers(text):
    code = code_of(OLD_RE.sub("", text))
    return [h for h, names in HEADERS.items() if any(uses(code, n) for n in names)]


def own_header(path):
    """The header a source is the implementation or the test of, by its file name."""
    stem = os.path.basename(path).rsplit(".", 1)[0]
    return stem[:-len("_test")] if stem.endswith("_test") else stem


def rewrite(path, text, direct):
    """The text of `path` with its includes of the new headers; `direct`: it includes
    the old header itself (else it reached it through other headers)."""
    headers = wanted_headers(text)
    lines = text.splitlines(keepends=True)
    present = {m.group(1) for m in map(INCLUDE_RE.match, lines) if m}
    new = ['#include "%s"\n' % h for h in headers if h not in present]
    if direct:
        at = next(i for i, line in enumerate(lines) if OLD_RE.match(line))
        lines[at:at + 1] = new
        if not new:
            # The line stood alone between blank lines: one blank line stays.
            if 0 < at < len(lines) and not lines[at - 1].strip() and not lines[at].strip():
                del lines[at]
            return "".join(lines)
    else:
        if not new:
            return text
        # After the last quoted include: the block of the project's headers.
        at = max(i for i, line in enumerate(lines) if INCLUDE_RE.match(line)) + 1
        lines[at:at] = new
    # The run of quoted includes around the new lines, sorted; a file's own header
    # heading the file's includes stays first.
    start = at
    while start > 0 and INCLUDE_RE.match(lines[start - 1]):
        start -= 1
    end = at + len(new)
    while end < len(lines) and INCLUDE_RE.match(lines[end]):
        end += 1
    first = next(i for i, line in enumerate(lines) if re.match(r"\s*#\s*include", line))
    name = INCLUDE_RE.match(lines[start]).group(1)
    keep = 1 if start == first and os.path.basename(name).rsplit(".", 1)[0] == own_header(path) else 0
    lines[start + keep:end] = sorted(lines[start + keep:end], key=lambda l: INCLUDE_RE.match(l).group(1))
    return "".join(lines)


def read_sources():
    texts = {}
    for folder in FOLDERS:
        for root, dirs, files in os.walk(folder):
            for f in files:
                path = os.path.join(root, f)
                if f.endswith((".h", ".cpp")) and path not in (OLD, OLD_SOURCE):
                    with open(path, encoding="utf-8") as fh:
                        texts[path] = fh.read()
    return texts


def reaching_old(texts):
    """The sources that include the old header, themselves or through project headers."""
    includes = {}
    for path, text in texts.items():
        names = [m.group(1) for m in map(INCLUDE_RE.match, text.splitlines()) if m]
        includes[path] = [n for n in names if n == OLD or n in texts]
    reach = {}

    def reaches(path, seen):
        if path not in reach:
            seen.add(path)
            reach[path] = any(n == OLD or (n not in seen and reaches(n, seen)) for n in includes[path])
        return reach[path]

    return {path for path in sorted(texts) if reaches(path, set())}


def main():
    if not os.path.isdir("core/link"):
        sys.exit("run at the repository root")
    texts = read_sources()
    changed = 0
    for path in sorted(reaching_old(texts)):
        text = texts[path]
        out = rewrite(path, text, OLD_RE.search(text) is not None)
        if out != text:
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(out)
            changed += 1
    for path in (OLD, OLD_SOURCE):
        if os.path.exists(path):
            os.remove(path)
    print("rewrote %d files" % changed)


if __name__ == "__main__":
    main()
