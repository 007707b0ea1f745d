#!/usr/bin/python3
"""A per-pixel vote of several settings, judged leaving one corpus out.

For each left-out corpus (dibco, mcs), the settings of the vote are chosen on
the other pages of the score matrices (the synthetic pages and the other real
corpus, from `tovri_batch --fit-auto --report`): the best setting by mean FM
for each region size (the best 5 of them), and for each pair of region size
and q (the best 15). tovri_batch binarizes the left-out pages with each, and
a pixel is ink where most of them say so. Prints the mean FM and PSNR of the
defaults, of the best single setting of the training pages and of each vote,
on each left-out corpus and on both together.

Usage: scripts/auto_vote.py TOOL CORPORA_DIR JOBS REPORT.csv [REPORT.csv ...]
CORPORA_DIR holds dibco/ and mcs/ (<name>.png beside <name>_gt.png).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from auto_models import batch_defaults, corpus_of, load  # noqa: E402


def options_of(setting):
    region, sensitivity, q, p1, p2 = setting
    return ["--region-size", region, "--sensitivity", f"{sensitivity:g}", "--q", f"{q:g}",
            "--p1", f"{p1:g}", "--p2", f"{p2:g}"]


def ink_masks(tool, jobs, pages, setting, out):
    """Each page's ink (True) under `setting`, from a batch run."""
    subprocess.run([tool, "--quiet", "--jobs", str(jobs), *options_of(setting), out, *pages],
                   check=True, stdout=subprocess.DEVNULL)
    masks = []
    for page in pages:
        name = os.path.splitext(os.path.basename(page))[0]
        masks.append(~np.array(Image.open(os.path.join(out, name + ".tif"))))
    return masks


def scores(ink, truth):
    tp = np.sum(ink & truth)
    fp = np.sum(ink & ~truth)
    fn = np.sum(~ink & truth)
    fm = 100 * 2 * tp / max(2 * tp + fp + fn, 1)
    mse = (fp + fn) / ink.size
    return fm, 10 * np.log10(1 / mse) if mse else 100.0


def best_per_group(settings, mean, key, count):
    """The best setting of each group `key` makes, the best `count` groups."""
    best = {}
    for i, s in enumerate(settings):
        g = key(s)
        if g not in best or mean[i] > mean[best[g]]:
            best[g] = i
    return sorted(best.values(), key=lambda i: -mean[i])[:count]


def main():
    tool, corpora, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    names, measurable, measures, settings, matrix = load(sys.argv[4:])
    corpus = corpus_of(names)
    fm = matrix["fm"]
    defaults = batch_defaults(tool)
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for left in ("dibco", "mcs"):
            train = (corpus != left) & (corpus != "lrde")
            mean = fm[train].mean(0)
            chosen = {
                "defaults": [settings.index(defaults)],
                "best single": [int(np.argmax(mean))],
                "vote of 5 region sizes": best_per_group(settings, mean, lambda s: s[0], 5),
                "vote of 15 region size, q": best_per_group(settings, mean, lambda s: (s[0], s[2]), 15),
            }
            folder = os.path.join(corpora, left)
            pages = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                           if f.endswith(".png") and not f.endswith("_gt.png"))
            truths = [np.array(Image.open(p[:-4] + "_gt.png").convert("L")) == 0 for p in pages]
            cache = {}
            for label, points in chosen.items():
                for p in points:
                    if p not in cache:
                        cache[p] = ink_masks(tool, jobs, pages, settings[p],
                                             os.path.join(work, f"{left}-{p}"))
                page_scores = []
                for i, truth in enumerate(truths):
                    votes = sum(cache[p][i].astype(np.int32) for p in points)
                    page_scores.append(scores(2 * votes > len(points), truth))
                results.setdefault(label, {})[left] = np.array(page_scores)
                print(f"{left}: {label}: " + "; ".join(" ".join(map(str, settings[p])) for p in points),
                      file=sys.stderr)
    print(f"{'':28} {'dibco FM PSNR':>14} {'mcs FM PSNR':>14} {'both FM':>8}")
    for label, by in results.items():
        both = np.concatenate([by["dibco"][:, 0], by["mcs"][:, 0]])
        cells = [f"{by[c][:, 0].mean():6.2f} {by[c][:, 1].mean():6.2f}" for c in ("dibco", "mcs")]
        print(f"{label:28} {cells[0]:>14} {cells[1]:>14} {both.mean():8.2f}")


if __name__ == "__main__":
    main()
