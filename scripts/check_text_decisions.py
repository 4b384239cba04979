#!/usr/bin/env python3
"""Fails when product code decides on a Russian text.

A decision reads a kind, a code or a field, never a text written for people: texts
change, and a page or a peer that reads words breaks when they do. This check finds, in
the C++ sources of the layers and in the JavaScript of the pages and the window script,
a comparison with a string literal that holds Cyrillic letters: `==`, `!=`, `===`,
`!==`, `case`, and the calls `find`, `rfind`, `starts_with`, `ends_with`, `contains`,
`includes`, `startsWith`, `endsWith`, `indexOf`, `lastIndexOf`, `search`, `match` on such
a literal, or a regular expression with Cyrillic letters that is tested or matched, and a search in an
array of such literals (`["да", "ок"].includes(x)`). A named constant that stands for
such a literal (`constexpr std::string_view kName = "…"` anywhere in the C++ sources,
`const name = "…"` or one name of `const a = "…", b = …;` in the same JavaScript file)
counts as the literal, and so does a text of the pages' strings objects (`S.done`,
`SO.head`: the objects a page imports from a strings module). Comments are not read.
An entry of the allow-list that lets nothing through is a finding too.

The few places that must read a text (the mapper of older peers' fixed texts, a tool or
protocol that gives text only) say so in a one-line comment and stand in the allow-list
`scripts/text_decisions_allowed.txt`: one `path<TAB>literal` a line, the literal as it
stands between its quotes, or the constant's name.

Usage: check_text_decisions.py [ROOT]   (ROOT defaults to the project folder)
Prints each finding as `path:line: code` and exits with 1 when there is one.
"""
import os
import re
import sys

CPP_DIRS = ('base', 'platform', 'core', 'features', 'host')
JS_DIRS = ('browser-ext', 'host/launcher/window')
SKIP_DIRS = {'node_modules', 'vendor', 'third_party', 'build'}
CYRILLIC = re.compile('[\u0400-\u04ff]')
ALLOW_FILE = os.path.join('scripts', 'text_decisions_allowed.txt')

# A quoted literal: group 1 is its text between the quotes.
STRING = r'''(?:u8|L|u|U)?(?:"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'|`((?:[^`\\]|\\.)*)`)'''
CALLS = r'(?:find|rfind|starts_with|ends_with|contains|includes|startsWith|endsWith|indexOf|lastIndexOf|search|match)'
PATTERNS = [
    re.compile(r'(?:===?|!==?)\s*' + STRING),
    re.compile(STRING + r'\s*(?:===?|!==?)'),
    re.compile(r'\bcase\s+' + STRING + r'\s*:'),
    re.compile(r'\b' + CALLS + r'\s*\(\s*' + STRING),
    re.compile(r'\bRegExp\s*\(\s*' + STRING),
]
# A constant that names a literal: C++ `kName = "…"` or `kName{"…"}`, JavaScript `const name = "…";`.
CONST_CPP = re.compile(r'\b(k[A-Z]\w*)\s*(?:=|\{)\s*' + STRING)
CONST_JS = re.compile(r'\bconst\s+([^;]*);')
CONST_JS_ITEM = re.compile(r'(?:^|,)\s*([A-Za-z_$][\w$]*)\s*=\s*' + STRING + r'\s*(?=,|$)')
# The pages' strings objects: `S`, `SO`, … imported from a module named strings.js.
STRINGS_IMPORT = re.compile(r'\bimport\s*\{([^}]*)\}\s*from\s*["\'][^"\']*strings\.js["\']')
# A search in an array literal of texts.
ARRAY_SEARCH = re.compile(r'\[((?:\s*' + STRING + r'\s*,?)+)\]\s*\.\s*(?:includes|indexOf|lastIndexOf)\s*\(')
# A regular expression literal of the pages, tested or matched.
REGEX_TEST = re.compile(r'(?<![\w)\]])/((?:[^/\\\n]|\\.)+)/[a-z]*\s*\.\s*(?:test|exec)\s*\(')
REGEX_ARG = re.compile(r'\.\s*(?:match|search)\s*\(\s*/((?:[^/\\\n]|\\.)+)/')


def blank_comments(text, js):
    """`text` with every comment replaced by spaces (line breaks kept), strings untouched."""
    out = []
    i, n = 0, len(text)
    quote = None
    while i < n:
        c = text[i]
        if quote:
            out.append(c)
            if c == '\\' and i + 1 < n:
                out.append(text[i + 1])
                i += 2
                continue
            if c == quote or (c == '\n' and quote != '`'):
                quote = None
            i += 1
            continue
        if c in '"\'' or (js and c == '`'):
            if c == "'" and not js and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator: 1'000
                i += 1
                continue
            quote = c
            out.append(c)
            i += 1
            continue
        if text.startswith('//', i):
            end = text.find('\n', i)
            end = n if end < 0 else end
            out.append(' ' * (end - i))
            i = end
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:end]))
            i = end
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def sources(root):
    for top, endings in [(d, ('.h', '.hpp', '.cpp', '.cc')) for d in CPP_DIRS] + [(d, ('.js', '.mjs')) for d in JS_DIRS]:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if name.endswith(endings):
                    yield os.path.join(folder, name), name.endswith(('.js', '.mjs'))


def read_code(path, js):
    with open(path, encoding='utf-8', errors='replace') as f:
        return blank_comments(f.read(), js)


def russian_constants(text, js):
    """The names of the constants in `text` that stand for a literal with Cyrillic letters."""
    names = set()
    if js:
        items = (i for d in CONST_JS.finditer(text) for i in CONST_JS_ITEM.finditer(d.group(1).strip()))
    else:
        items = CONST_CPP.finditer(text)
    for m in items:
        literal = next((g for g in m.groups()[1:] if g is not None), '')
        if CYRILLIC.search(literal):
            names.add(m.group(1))
    return names


def strings_objects(text):
    """The pages' strings objects that `text` imports (`S`, `SO`, …): their members are texts."""
    names = set()
    for m in STRINGS_IMPORT.finditer(text):
        for part in m.group(1).split(','):
            imported, _, local = part.partition(' as ')
            if re.fullmatch(r'S[A-Z]*', imported.strip()):
                names.add((local or imported).strip())
    return names


def member_patterns(objects):
    """The comparisons and calls of PATTERNS with a member of one of `objects` (`S.done`)."""
    if not objects:
        return []
    member = r'(?<![\w$.])((?:' + '|'.join(sorted(objects, key=len, reverse=True)) + r')(?:\.[\w$]+)+)(?![\w$(.])'
    return [
        re.compile(r'(?:===?|!==?)\s*' + member),
        re.compile(member + r'\s*(?:===?|!==?)'),
        re.compile(r'\bcase\s+' + member + r'\s*:'),
        re.compile(r'\b' + CALLS + r'\s*\(\s*' + member),
    ]


def name_patterns(names):
    """The comparisons and calls of PATTERNS with one of `names` in place of the literal."""
    if not names:
        return []
    name = r'(?<![\w$.])(?:\w+::)*(' + '|'.join(sorted(map(re.escape, names), key=len, reverse=True)) + r')(?![\w$])'
    wrapped = r'(?:std::string(?:_view)?\s*[({]\s*)?' + name
    return [
        re.compile(r'(?:===?|!==?)\s*' + wrapped),
        re.compile(name + r'\s*(?:===?|!==?)'),
        re.compile(r'\bcase\s+' + name + r'\s*:'),
        re.compile(r'\b' + CALLS + r'\s*\(\s*' + wrapped),
    ]


def findings(text, js, named):
    found = []
    for pattern in named:
        for m in pattern.finditer(text):
            found.append((m.start(), m.group(1)))
    for pattern in PATTERNS:
        for m in pattern.finditer(text):
            literal = next((g for g in m.groups() if g is not None), '')
            if CYRILLIC.search(literal):
                found.append((m.start(), literal))
    if js:
        for pattern in (REGEX_TEST, REGEX_ARG):
            for m in pattern.finditer(text):
                if CYRILLIC.search(m.group(1)):
                    found.append((m.start(), m.group(1)))
        for m in ARRAY_SEARCH.finditer(text):
            for item in re.finditer(STRING, m.group(1)):
                literal = next((g for g in item.groups() if g is not None), '')
                if CYRILLIC.search(literal):
                    found.append((m.start(), literal))
                    break
    lines = text.split('\n')
    out = []
    seen = set()
    for at, literal in sorted(found):
        line = text.count('\n', 0, at) + 1
        if (line, literal) in seen:
            continue
        seen.add((line, literal))
        out.append((line, literal, lines[line - 1].strip()))
    return out


def allowed(root):
    pairs = set()
    path = os.path.join(root, ALLOW_FILE)
    if not os.path.exists(path):
        return pairs
    with open(path, encoding='utf-8') as f:
        for raw in f:
            line = raw.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            file, _, literal = line.partition('\t')
            pairs.add((file.strip(), literal))
    return pairs


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    allow = allowed(root)
    files = [(path, js, read_code(path, js)) for path, js in sources(root)]
    # C++ constants reach other files through headers; a page's constants stay in its module.
    cpp_named = name_patterns(set().union(*[russian_constants(t, js) for _, js, t in files if not js]))
    bad = 0
    used = set()
    for path, js, text in files:
        shown = os.path.relpath(path, root).replace(os.sep, '/')
        named = name_patterns(russian_constants(text, True)) + member_patterns(strings_objects(text)) if js else cpp_named
        for line, literal, code in findings(text, js, named):
            if (shown, literal) in allow:
                used.add((shown, literal))
                continue
            print(f'{shown}:{line}: {code}')
            bad += 1
    # An entry that lets nothing through names a place that moved or went: it would let
    # a new decision there through unseen.
    for file, literal in sorted(allow - used):
        print(f'{ALLOW_FILE}: {file}\t{literal}: lets nothing through')
        bad += 1
    if bad:
        print(f'{bad} decision(s) on a Russian text: read a kind, a code or a field instead '
              f'(a place that can only read text goes in {ALLOW_FILE})')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
