#!/usr/bin/env python3
"""Fails when a feature writes to the process's diagnostic log or journal.

A feature's log lines and journal entries go through the environment of its node
(LinkNode::env, FeatureSetup::env(), ServiceState::env; core/environment.h), so that two
nodes of one process keep their lines apart and a test sees them. This check reads the
C++ sources under features/ and prints one line per call of the process-wide functions of
core/diag.h and core/journal.h (diag_log, diag_lines, journal_append, journal_tail, ...)
and per use of ProcessEnvironment, the environment that writes to them.

Allowed: the fallback environment of a state that unit tests build without any node
(ALLOWED below, each with its reason). Comments and strings are blanked first
(check_feature_state.blank), so a text that names a function does not count.

Usage: check_feature_logs.py [ROOT]   (ROOT defaults to the project folder)
Exit code 1 when anything was found.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_feature_state import blank  # noqa: E402

# A call of a process-wide log or journal function, or the process's environment.
PROCESS_WIDE = re.compile(r'\b(diag_[a-z_]+\s*\(|journal_[a-z_]+\s*\(|ProcessEnvironment\b)')

# file (relative to ROOT) -> why its uses have no node to report to.
ALLOWED = {
    'features/cloud/cloud_caches.h':
        'CloudCaches is built by the Cloud tests and benches without a node; the feature sets the node\'s',
    'features/tabs/tabs_store.h':
        'TabsState is built by the tabs tests without a node; the feature passes the node\'s',
}


def findings(root):
    out = []
    top = os.path.join(root, 'features')
    for folder, _, files in sorted(os.walk(top)):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if rel in ALLOWED:
                continue
            with open(path, encoding='utf-8') as f:
                text = blank(f.read())
            for number, line in enumerate(text.split('\n'), 1):
                for m in PROCESS_WIDE.finditer(line):
                    out.append(f'{rel}:{number}: {m.group(1).rstrip("( ")} (use the node\'s environment)')
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = findings(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
