#!/usr/bin/env python3
"""Summarises per-page --tune reports (one CSV per page, every grid point's
scores): the best single setting over all pages, each page's own best, and
how those best settings spread. Usage: training_summary.py REPORT.csv..."""
import collections
import csv
import sys

AXES = ["region_size", "sensitivity", "q", "p1", "p2"]


def main(paths):
    pages = []  # per page: {setting: fm}
    for path in paths:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        pages.append({tuple(r[a] for a in AXES): float(r["fm"]) for r in rows})
    settings = list(pages[0])  # the grid's order, as tovri_batch reports it
    n = len(pages)
    mean = {s: sum(p[s] for p in pages) / n for s in settings}
    single = max(settings, key=lambda s: mean[s])  # first of the best, as --tune
    best = [max(settings, key=lambda s: p[s]) for p in pages]
    own = sum(p[b] for p, b in zip(pages, best)) / n
    print(f"{n} pages, {len(settings)} settings each")
    print(f"best single setting: {' '.join(f'--{a.replace(chr(95), chr(45))} {v}' for a, v in zip(AXES, single))}"
          f"  mean FM {mean[single]:.2f}")
    print(f"each page's own best: mean FM {own:.2f}")
    print(f"distinct per-page best settings: {len(set(best))};"
          f" pages whose own best is the single best: {sum(b == single for b in best)}")
    print("per-page best values (value: pages):")
    for i, a in enumerate(AXES):
        count = collections.Counter(b[i] for b in best)
        values = sorted(count, key=float)
        print(f"  {a:12s} " + "  ".join(f"{v}: {count[v]}" for v in values))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
