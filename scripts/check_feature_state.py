#!/usr/bin/env python3
"""Fails when a feature keeps state for the whole process.

Every feature's state lives in its state object, per node (core/link/feature.h). This check
reads the C++ sources under features/ and prints one line per variable that is mutable
and either declared at namespace scope or static (or thread_local) inside a function or
class. Constants (const, constexpr) pass; so do declarations of functions, types and
aliases. The reader is a small tokeniser, not a compiler: comments, strings and
preprocessor lines are blanked first, and braces inside parentheses (default arguments,
lambdas passed to calls) interrupt the statement they stand in.

Usage: check_feature_state.py [ROOT]   (ROOT defaults to the project folder)
Exit code 1 when anything was found.
"""
import os
import re
import sys


def blank(src):
    """The source with comments, string and character literals blanked; lines kept."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith('//', i):
            j = src.find('\n', i)
            i = n if j < 0 else j
            continue
        if src.startswith('/*', i):
            j = src.find('*/', i + 2)
            j = n - 2 if j < 0 else j
            out.append('\n' * src[i:j + 2].count('\n'))
            i = j + 2
            continue
        raw = re.match(r'R"([^(\s]*)\(', src[i:i + 20])
        if raw and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == '_')):
            end = ')' + raw.group(1) + '"'
            j = src.find(end, i + len(raw.group(0)))
            j = n if j < 0 else j + len(end)
            out.append('""' + '\n' * src[i:j].count('\n'))
            i = j
            continue
        if c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c and src[j] != '\n':
                j += 2 if src[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    text = ''.join(out)
    return re.sub(r'^[ \t]*#.*$', '', text, flags=re.M)


NOT_A_VARIABLE = re.compile(
    r'^(using|typedef|template|friend|return|namespace|static_assert|class|struct|enum|union|'
    r'concept|extern\s+template|public|private|protected|case|default|goto|break|continue)\b')
CONSTANT = re.compile(r'\b(constexpr|const)\b')


def declarator(statement):
    """The part of a statement before its initialiser."""
    return statement.split('=')[0]


def is_function(head):
    """True for a declaration `T name(params) [const|noexcept|override|-> T]`."""
    if '(' not in head:
        return False
    if re.search(r'\boperator\b', head):
        return True
    # `T name(args)` constructing a variable has values (numbers, literals, names
    # followed by commas); a parameter list has types followed by names.
    params = head[head.index('(') + 1:]
    if re.match(r'\s*(\d|""|\'\'|\{|\)\s*;?$)', params) and not re.match(r'\s*\)\s*(const|noexcept|override|final|->|$)', params):
        return False
    return True


def examine(statement, scopes, line, path, finds, opens_brace):
    s = ' '.join(statement.split())
    if not s or NOT_A_VARIABLE.match(s):
        return
    at_namespace = all(k == 'namespace' for k in scopes)
    head = declarator(s)
    if at_namespace:
        if s.count('(') > s.count(')'):
            return
        if opens_brace:
            # Only `T name{` and `T name = {` open an initialiser; the rest is a body.
            if not (re.search(r'=\s*$', s) or re.fullmatch(r'[\w:<>,\s\*&]+\s\w+', s)):
                return
        elif is_function(head):
            return
        name_part = head.split('(')[0].strip()
        # A pointer is a constant only when the pointer itself is (`T* const p`).
        mutable_pointer = re.search(r'\*\s*\w+\s*(\[[^\]]*\])?$', name_part)
        if CONSTANT.search(name_part) and not mutable_pointer:
            return
        if not re.search(r'\w+\s*(\[[^\]]*\])?$', name_part):
            return
        finds.append((path, line, s[:100]))
        return
    if not re.search(r'(^|\s)(static|thread_local)\s', ' ' + s):
        return
    if CONSTANT.search(head) or is_function(head) and not opens_brace:
        return
    if opens_brace and re.search(r'\)\s*(const|noexcept|override|final|->[^{]*)?\s*$', s):
        return
    finds.append((path, line, s[:100]))


def check_file(path):
    text = blank(open(path, encoding='utf-8', errors='replace').read())
    finds = []
    scopes = []  # 'namespace' or 'block' (a class, function or initialiser)
    outer = []  # for a brace inside parentheses: the statement and depth it interrupts
    statement, line, start, parens = '', 1, 1, 0
    for ch in text:
        if ch == '\n':
            line += 1
        if ch == '(':
            parens += 1
        elif ch == ')':
            parens = max(0, parens - 1)
        if ch == '{' and parens > 0:
            # A lambda body or a braced argument: its statements are examined like a
            # function's, and the interrupted statement resumes after it.
            outer.append((len(scopes), statement + '{}', start, parens))
            scopes.append('block')
            statement, start, parens = '', line, 0
            continue
        if ch == '{':
            head = ' '.join(statement.split())
            if re.search(r'(\bnamespace\b[\w\s:]*|extern\s*""\s*)$', head):
                scopes.append('namespace')
            else:
                examine(statement, scopes, start, path, finds, True)
                scopes.append('block')
            statement, start = '', line
            continue
        if ch == '}':
            if scopes:
                scopes.pop()
            if outer and outer[-1][0] == len(scopes):
                _, statement, start, parens = outer.pop()
            else:
                statement, start = '', line
            continue
        if ch == ';' and parens == 0:
            examine(statement, scopes, start, path, finds, False)
            statement, start = '', line
            continue
        if not statement.strip():
            start = line
        statement += ch
    return finds


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    finds = []
    for folder, _, files in os.walk(os.path.join(root, 'features')):
        for name in sorted(files):
            if name.endswith(('.cpp', '.h')):
                finds += check_file(os.path.join(folder, name))
    for path, line, text in sorted(finds):
        print(f'{os.path.relpath(path, root)}:{line}: process-wide state: {text}')
    return 1 if finds else 0


if __name__ == '__main__':
    sys.exit(main())
