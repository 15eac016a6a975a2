#!/usr/bin/env python3
"""The reference scheduler of bench_dag_scheduler: graphlib's TopologicalSorter
feeding a ThreadPoolExecutor of the same width, the usual way to run a
dependency graph in Python. Reads a graph file (one line per node: id, then
the ids it depends on) and prints "<best seconds>" over the given rounds of
running every node as a no-op."""
import sys
import time
import graphlib
from concurrent.futures import ThreadPoolExecutor, FIRST_COMPLETED, wait


def noop(node):
    return node


def run(graph, width):
    ts = graphlib.TopologicalSorter()
    for node, deps in graph:
        ts.add(node, *deps)
    ts.prepare()
    with ThreadPoolExecutor(max_workers=width) as pool:
        pending = {}
        while ts.is_active():
            for node in ts.get_ready():
                pending[pool.submit(noop, node)] = node
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                ts.done(pending.pop(future))


def main():
    path, width, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    graph = []
    for line in open(path):
        parts = line.split()
        if parts:
            graph.append((parts[0], parts[1:]))
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        run(graph, width)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
