#!/usr/bin/env python3
"""Fails when code of a node or of the core writes to the process's diagnostic log or journal.

Log lines and journal entries go through an environment (core/environment.h): a
feature's through its node's (LinkNode::env, FeatureSetup::env(), ServiceState::env), the
core's through the one core start and each node receive (and the vault and the server
connections that take it from their node). So two nodes of one process keep their lines
apart and a test double sees them. This check reads the C++ sources under features/ and
core/ and prints one line per call of the process-wide functions of core/diag.h and
core/journal.h (diag_log, diag_lines, journal_append, journal_tail, ...) and per use of
ProcessEnvironment, the environment that writes to them.

Allowed (ALLOWED below, each with its reason, either a whole file or only some names in
it): the log and journal themselves and the environment that forwards to them; start-up
code that sets up the process's log and journal before any environment exists or makes
the process's environment when none was given; and the fallback environment of objects
that tests build without a node. Comments and strings are blanked first
(check_feature_state.blank), so a text that names a function does not count.

Usage: check_feature_logs.py [ROOT]   (ROOT defaults to the project folder)
Exit code 1 when anything was found.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_feature_state import blank  # noqa: E402

# A call of a process-wide log or journal function, or the process's environment. A member
# call (an environment's journal_repeat, say) is not one.
PROCESS_WIDE = re.compile(r'(?<![.>])\b(diag_[a-z_]+\s*\(|journal_[a-z_]+\s*\(|ProcessEnvironment\b)')

FOLDERS = ('features', 'core')

# The names a fallback may use: the process's environment only.
FALLBACK = frozenset({'ProcessEnvironment'})

# file (relative to ROOT) -> (the names allowed there, None for all; why).
ALLOWED = {
    'core/diag.h': (None, 'the process\'s diagnostic log itself'),
    'core/diag.cpp': (None, 'the process\'s diagnostic log itself'),
    'core/journal.h': (None, 'the process\'s journal itself'),
    'core/journal.cpp': (None, 'the process\'s journal itself'),
    'core/environment.h': (None, 'the environments: ProcessEnvironment forwards to the log and journal'),
    'core/environment.cpp': (None, 'the environments: ProcessEnvironment forwards to the log and journal'),
    'core/watchdog.cpp':
        (None, 'the process\'s watchdog, started only by ProcessEnvironment::watchdog_start: its hang '
               'report belongs to that environment\'s log and journal'),
    'core/service/service.cpp':
        (frozenset({'diag_init', 'journal_init', 'ProcessEnvironment'}),
         'core start installs the library log receiver and points the process\'s journal at the data '
         'folder, and makes the process\'s environment when the host gives none'),
    'core/service/service.h': (FALLBACK, 'ServiceState::env is the process\'s until core start sets it'),
    'core/link/link_start.cpp': (FALLBACK, 'link start without an environment runs the node in the process\'s'),
    'core/link/node.cpp': (FALLBACK, 'a node that a test makes without an environment runs in the process\'s'),
    'core/link/feature.h': (FALLBACK, 'a FeatureSetup that a test makes without an environment'),
    'core/link/loaders.cpp': (FALLBACK, 'state loaders that tests call without an environment'),
    'core/link/default_server.h': (FALLBACK, 'a connection cache that a test builds without a node'),
    'core/store.cpp': (FALLBACK, 'the store and key files that tests open without an environment'),
    'core/vault.cpp': (FALLBACK, 'a vault that a test makes without an environment'),
    'features/cloud/cloud_caches.h':
        (FALLBACK, 'CloudCaches is built by the Cloud tests and benches without a node; the feature sets the node\'s'),
    'features/tabs/tabs_store.h':
        (FALLBACK, 'TabsState is built by the tabs tests without a node; the feature passes the node\'s'),
}


def findings(root):
    out = []
    for top in FOLDERS:
        for folder, _, files in sorted(os.walk(os.path.join(root, top))):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                allowed, _ = ALLOWED.get(rel, (frozenset(), ''))
                if allowed is None:
                    continue
                with open(path, encoding='utf-8') as f:
                    text = blank(f.read())
                for number, line in enumerate(text.split('\n'), 1):
                    for m in PROCESS_WIDE.finditer(line):
                        used = m.group(1).rstrip('( ')
                        if used not in allowed:
                            out.append(f'{rel}:{number}: {used} (use the environment)')
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = findings(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
