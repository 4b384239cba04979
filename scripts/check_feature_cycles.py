#!/usr/bin/env python3
"""Fails when feature folders include each other, directly or around a circle.

A feature builds on the features below it: it calls their published interfaces and
subscribes to their events, and a lower feature learns of a higher one only through the
registrations and events it declares itself. So the graph of feature folders, with an
edge y -> x for every `#include "features/x/..."` in a file of features/y/, has no
circle. This check builds that graph and prints each circle found as
`a -> b -> ... -> a`, every edge followed by the files that make it. Each edge that lies
on a circle shows up in at least one printed circle.

Usage: check_feature_cycles.py [ROOT]   (ROOT defaults to the project folder)
Exit code 1 when there is a circle.
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"features/([^/"]+)/')
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c')


def feature_graph(root):
    """{folder: {included folder: [files that include it]}} of the features under root."""
    graph = collections.defaultdict(lambda: collections.defaultdict(list))
    base = os.path.join(root, 'features')
    for folder, _, files in os.walk(base):
        rel = os.path.relpath(folder, base)
        if rel == '.':
            continue
        owner = rel.split(os.sep)[0]
        graph[owner]
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and m.group(1) != owner:
                        shown = os.path.relpath(path, root)
                        edge = graph[owner][m.group(1)]
                        if shown not in edge:
                            edge.append(shown)
    return graph


def components(graph):
    """The strongly connected components of graph (iterative Tarjan)."""
    nodes = sorted(set(graph) | {b for edges in graph.values() for b in edges})
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            v, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph.get(w, {})))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == v:
                        break
                found.append(set(comp))
    return found


def shortest_path(graph, start, goal, allowed):
    """The shortest path start .. goal inside `allowed`, as a list of folders."""
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        v = queue.popleft()
        if v == goal:
            path = []
            while v is not None:
                path.append(v)
                v = previous[v]
            return path[::-1]
        for w in sorted(graph.get(v, {})):
            if w in allowed and w not in previous:
                previous[w] = v
                queue.append(w)
    return None


def circles(graph):
    """Circles (lists of folders, first not repeated) covering every edge on a circle."""
    result, seen = [], set()
    for comp in components(graph):
        if len(comp) < 2:
            continue
        for a in sorted(comp):
            for b in sorted(graph[a]):
                if b not in comp:
                    continue
                back = shortest_path(graph, b, a, comp)
                circle = [a] + back[:-1]
                turn = circle.index(min(circle))
                key = tuple(circle[turn:] + circle[:turn])
                if key not in seen:
                    seen.add(key)
                    result.append(list(key))
    return result


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    graph = feature_graph(root)
    found = circles(graph)
    for circle in found:
        ring = circle + [circle[0]]
        print('circle: ' + ' -> '.join(ring))
        for a, b in zip(ring, ring[1:]):
            print(f'  {a} -> {b}: ' + ', '.join(graph[a][b]))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
