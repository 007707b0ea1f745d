#!/usr/bin/python3
"""Tries models for --auto on score matrices, leaving one corpus out.

Reads the reports of `tovri_batch --fit-auto --report FILE` (one row per page
and grid point: the page's output name, its measures, the point's values and
the page's scores there). A page's corpus is the first folder of its output
name (synth/, dibco/, mcs/). For each left-out corpus, each model is fitted on
the synthetic pages and the other real corpus and judged on the one left out;
a setting's scores on a page are read from the matrix, so a model costs no new
binarization. Prints mean FM, Fps, PSNR and DRD per left-out corpus, and FM
over both together.

Usage: scripts/auto_models.py TOOL REPORT.csv [REPORT.csv ...]   (TOOL: tovri_batch,
whose --help gives the defaults)
Needs numpy: Debian's /usr/bin/python3 with python3-numpy.
"""
import csv
import re
import subprocess
import sys

import numpy as np

MEASURES = ["dpi", "contrast", "stroke_width", "stroke_mm", "noise", "snr", "background",
            "background_ratio", "ink_share", "paper"]
SCORES = ["fm", "fps", "psnr", "drd"]


def load(paths):
    """Pages, their corpora, measurable flags and measures; the settings; and
    scores[score][page, setting] over the settings every report holds."""
    per_file = []
    for path in paths:
        pages, setting_of = {}, {}
        with open(path, newline="") as f:
            for row in csv.DictReader(f):
                key = (row["region_size"], float(row["sensitivity"]), float(row["q"]),
                       float(row["p1"]), float(row["p2"]))
                page = pages.setdefault(row["page"], {
                    "measurable": row["measurable"] == "1",
                    "measures": [float(row[m]) for m in MEASURES], "scores": {}})
                page["scores"][key] = [float(row[s]) for s in SCORES]
                setting_of[key] = True
        per_file.append((pages, setting_of))
    common = set(per_file[0][1])
    for _, s in per_file[1:]:
        common &= set(s)
    settings = sorted(common, key=lambda k: (float(k[0].rstrip("m")), k[1:]))
    names, measurable, measures, scores = [], [], [], []
    for pages, _ in per_file:
        for name, page in pages.items():
            if name in names:  # a page of several reports, taken once
                continue
            names.append(name)
            measurable.append(page["measurable"])
            measures.append(page["measures"])
            scores.append([page["scores"][k] for k in settings])
    scores = np.array(scores)  # page, setting, score
    psnr = scores[:, :, 2]
    scores[:, :, 2] = np.where(np.isfinite(psnr), psnr, 100.0)
    return (np.array(names), np.array(measurable), np.array(measures), settings,
            {s: scores[:, :, i] for i, s in enumerate(SCORES)})


def batch_defaults(tool):
    """The batch defaults of the five parameters a model chooses, as the
    matrices name settings, read from `tool --help` (the one owner of them)."""
    text = subprocess.run([tool, "--help"], check=True, capture_output=True, text=True).stdout
    found = {}
    for name in ("region-size", "sensitivity", "q", "p1", "p2"):
        m = re.search(r"^  --" + name + r" \S+ .*\(([^()]+)\)$", text, re.M)
        found[name] = m.group(1)
    return (found["region-size"], float(found["sensitivity"]), float(found["q"]),
            float(found["p1"]), float(found["p2"]))


def corpus_of(names):
    return np.array([n.split("/")[0] for n in names])


def features(measures):
    """Measures on scales where distances mean something: logs of the ratios."""
    x = measures.copy()
    for i, m in enumerate(MEASURES):
        if m in ("dpi", "contrast", "stroke_width", "stroke_mm", "noise", "snr"):
            x[:, i] = np.log(np.maximum(x[:, i], 1e-3))
    return x


class span:
    """Each measure's 1st to 99th percentile over the training pages: a page
    beyond gets the defaults, as --auto does."""

    def __init__(self, measures):
        self.low = np.percentile(measures, 1, axis=0, method="lower")
        self.high = np.percentile(measures, 99, axis=0, method="higher")

    def inside(self, measures):
        return np.all((measures >= self.low) & (measures <= self.high), axis=1)


def choose_with_margin(gains, margin, fallback):
    """The best setting by mean gain, or the fallback unless it beats it by margin."""
    best = int(np.argmax(gains))
    return best if gains[best] - gains[fallback] > margin else fallback


def fit_single(x, fm, w, fallback, margin):
    mean = (fm * w[:, None]).sum(0) / w.sum()
    g = choose_with_margin(mean, margin, fallback)
    return lambda xt: np.full(len(xt), g)


def fit_tree(x, fm, w, fallback, margin, depth=2, min_share=0.1):
    """The tool's greedy tree, with page weights: each split the one of most
    weighted FM over its two sides at their best settings."""
    min_weight = min_share * w.sum()

    def grow(idx, d):
        sums = (fm[idx] * w[idx, None]).sum(0)
        node = {"setting": choose_with_margin(sums / w[idx].sum(), margin, fallback)}
        if d == depth:
            return node
        best_value, best_split = sums.max() + 1e-9, None
        for f in range(x.shape[1]):
            order = idx[np.argsort(x[idx, f], kind="stable")]
            left = np.cumsum(fm[order] * w[order, None], axis=0)
            lw = np.cumsum(w[order])
            values = x[order, f]
            ok = (lw[:-1] >= min_weight) & (lw[-1] - lw[:-1] >= min_weight) & (values[:-1] < values[1:])
            if not ok.any():
                continue
            total = left[:-1].max(1) + (left[-1] - left[:-1]).max(1)
            total[~ok] = -1
            i = int(np.argmax(total))
            if total[i] > best_value:
                best_value, best_split = total[i], (f, (values[i] + values[i + 1]) / 2)
        if best_split is None:
            return node
        f, t = best_split
        node.update(f=f, t=t, below=grow(idx[x[idx, f] < t], d + 1),
                    above=grow(idx[x[idx, f] >= t], d + 1))
        return node

    root = grow(np.arange(len(x)), 0)

    def choose(xt):
        out = []
        for row in xt:
            n = root
            while "f" in n:
                n = n["below"] if row[n["f"]] < n["t"] else n["above"]
            out.append(n["setting"])
        return np.array(out)

    return choose


def fit_knn(x, fm, w, fallback, margin, k=25):
    """For a page, the setting best on average over its k nearest training
    pages in the standardized measures (logs of the ratios)."""
    f = features(x)
    centre, scale = f.mean(0), f.std(0) + 1e-9
    z = (f - centre) / scale

    def choose(xt):
        zt = (features(xt) - centre) / scale
        out = []
        for row in zt:
            near = np.argsort(((z - row) ** 2).sum(1))[:k]
            mean = (fm[near] * w[near, None]).sum(0) / w[near].sum()
            out.append(choose_with_margin(mean, margin, fallback))
        return np.array(out)

    return choose


def fit_linear(x, fm, w, fallback, margin, ridge=1.0):
    """Each setting's FM gain over the fallback as a linear function of the
    standardized measures (weighted ridge); the page takes the setting of the
    largest predicted gain, if over the margin."""
    f = features(x)
    centre, scale = f.mean(0), f.std(0) + 1e-9
    a = np.hstack([np.ones((len(f), 1)), (f - centre) / scale])
    gain = fm - fm[:, [fallback]]
    aw = a * w[:, None]
    reg = ridge * w.sum() / len(w) * np.eye(a.shape[1])
    reg[0, 0] = 0
    coef = np.linalg.solve(a.T @ aw + reg, aw.T @ gain)
    # The candidates, as the tool keeps them: the settings some training page
    # would take.
    pred = a @ coef
    best = pred.argmax(1)
    candidates = np.unique(best[pred[np.arange(len(a)), best] > margin])
    coef = coef[:, candidates]

    def choose(xt):
        if len(candidates) == 0:
            return np.full(len(xt), fallback)
        at = np.hstack([np.ones((len(xt), 1)), (features(xt) - centre) / scale])
        pred = at @ coef
        best = pred.argmax(1)
        return np.where(pred[np.arange(len(xt)), best] > margin, candidates[best], fallback)

    return choose


def judge(names, measurable, measures, settings, scores, fallback, models, real_weight):
    corpus = corpus_of(names)
    fm = scores["fm"]
    rows = []
    for left in ("dibco", "mcs"):
        train = (corpus != left) & (corpus != "lrde") & measurable
        test = corpus == left
        share = {c: (train & (corpus == c)).sum() for c in set(corpus[train])}
        synth = share.get("synth", 0)
        w = np.array([1.0 if c == "synth" else real_weight * max(synth, 1) / max(share[c], 1)
                      if real_weight > 0 else 1.0 for c in corpus[train]])
        for name, fit in models:
            choose = fit(measures[train], fm[train], w, fallback)
            inside = span(measures[train]).inside(measures[test]) & measurable[test]
            picked = np.where(inside, choose(measures[test]), fallback)
            rows.append((name, left, picked, test))
    return rows


def main():
    names, measurable, measures, settings, scores = load(sys.argv[2:])
    fallback = settings.index(batch_defaults(sys.argv[1]))
    corpus = corpus_of(names)
    print(f"{len(settings)} settings common to the reports; pages: " +
          ", ".join(f"{c} {(corpus == c).sum()}" for c in sorted(set(corpus))))
    base = [("defaults", lambda x, fm, w, fb: (lambda xt: np.full(len(xt), fb)))]
    models = list(base)
    for margin in (0.0, 0.5, 1.0):
        models.append((f"single m{margin}", lambda x, fm, w, fb, m=margin: fit_single(x, fm, w, fb, m)))
        for depth in (1, 2, 3):
            models.append((f"tree d{depth} m{margin}",
                           lambda x, fm, w, fb, m=margin, d=depth: fit_tree(x, fm, w, fb, m, d)))
        for k in (10, 25, 50, 100):
            models.append((f"knn k{k} m{margin}",
                           lambda x, fm, w, fb, m=margin, k=k: fit_knn(x, fm, w, fb, m, k)))
        for ridge in (0.1, 1.0, 10.0):
            models.append((f"linear r{ridge} m{margin}",
                           lambda x, fm, w, fb, m=margin, r=ridge: fit_linear(x, fm, w, fb, m, r)))
    for real_weight in (0.0, 0.25, 1.0):
        print(f"\nreal pages weighted {real_weight} of the synthetic pages' total per corpus"
              if real_weight else "\nevery page weighted alike")
        rows = judge(names, measurable, measures, settings, scores, fallback, models, real_weight)
        table = {}
        for name, left, picked, test in rows:
            idx = np.where(test)[0]
            table.setdefault(name, {})[left] = (idx, picked)
        print(f"{'model':24} {'dibco FM Fps PSNR DRD':>28} {'mcs FM Fps PSNR DRD':>28} {'both FM':>8}")
        for name, by in table.items():
            cells, both = [], []
            for left in ("dibco", "mcs"):
                idx, picked = by[left]
                vals = [scores[s][idx, picked].mean() for s in SCORES]
                both.extend(scores["fm"][idx, picked])
                cells.append(" ".join(f"{v:6.2f}" for v in vals))
            print(f"{name:24} {cells[0]:>28} {cells[1]:>28} {np.mean(both):8.2f}")


if __name__ == "__main__":
    main()
