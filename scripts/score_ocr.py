#!/usr/bin/env python3
"""Tesseract's character error rate on generated text pages, for scripts/score-ocr.

Usage: score_ocr.py [--jobs N] [--setting TEXT] PAGES_DIR RESULT_DIR

PAGES_DIR holds text_NNNNN.png with its transcript text_NNNNN.txt
(tools/make_training_pages --kind text); RESULT_DIR tovri_batch's results of
those pages (NAME.tif or NAME.png). Each page is read by Tesseract (--psm 6,
English, one thread) three ways: the grey page itself, scikit-image's Sauvola
of it (window 31, k 0.2, ink where the page is below the threshold) and
tovri_batch's result. The character error rate is the edit distance
(python3-levenshtein) between what Tesseract read and the transcript, over
the transcript's length, both with runs of blanks made one space, blank
lines dropped, and typographic quotes, dashes and ligatures made plain.
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import unicodedata
from collections import Counter
from pathlib import Path

import Levenshtein
import numpy as np
from PIL import Image
from skimage.filters import threshold_sauvola

SAUVOLA_WINDOW = 31
SAUVOLA_K = 0.2
PLAIN = str.maketrans({"\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"',
                       "\u2013": "-", "\u2014": "-"})


def normalise(text):
    text = unicodedata.normalize("NFKC", text).translate(PLAIN)
    lines = (" ".join(line.split()) for line in text.splitlines())
    return "\n".join(line for line in lines if line)


def read(image, dpi):
    """What Tesseract reads on the image file, on one thread."""
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    run = subprocess.run(["tesseract", str(image), "stdout", "--psm", "6", "-l", "eng",
                          "--dpi", str(dpi)], capture_output=True, text=True, env=env)
    if run.returncode != 0:
        sys.exit(f"score_ocr: tesseract failed on {image}: {run.stderr.strip()}")
    return normalise(run.stdout)


def sauvola(page_file, out_file):
    page = Image.open(page_file)
    grey = np.asarray(page.convert("L"))
    threshold = threshold_sauvola(grey, window_size=SAUVOLA_WINDOW, k=SAUVOLA_K)
    Image.fromarray(np.where(grey < threshold, 0, 255).astype(np.uint8)).save(
        out_file, dpi=page.info.get("dpi", (300, 300)))


def missed(read_text, truth):
    """The transcript's characters that were dropped or read as others."""
    return Counter(truth[i] for op, i, _ in Levenshtein.editops(truth, read_text)
                   if op in ("delete", "replace"))


def result_of(result_dir, stem):
    for suffix in (".tif", ".png"):
        if (result_dir / (stem + suffix)).is_file():
            return result_dir / (stem + suffix)
    sys.exit(f"score_ocr: no result of {stem} in {result_dir}")


def shown(counter, n=8):
    return " ".join(f"{c!r}x{k}" for c, k in counter.most_common(n)) or "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--setting", default="", help="tovri_batch's options, as printed")
    parser.add_argument("pages", type=Path)
    parser.add_argument("results", type=Path)
    args = parser.parse_args()
    pages = sorted(p for p in args.pages.glob("text_?????.png"))
    if not pages:
        sys.exit(f"score_ocr: no text_NNNNN.png in {args.pages}")
    methods = ["grey page", f"Sauvola {SAUVOLA_WINDOW}", "tovri_batch"]

    with tempfile.TemporaryDirectory() as scratch:
        jobs = []
        for page in pages:
            dpi = round(Image.open(page).info.get("dpi", (300, 300))[0])
            binary = Path(scratch) / (page.stem + ".sauvola.png")
            sauvola(page, binary)
            for image in (page, binary, result_of(args.results, page.stem)):
                jobs.append((image, dpi))
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            texts = list(pool.map(lambda job: read(*job), jobs))

    rates = {m: [] for m in methods}
    lost = {m: Counter() for m in methods}
    print(f"{subprocess.run(['tesseract', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}"
          f" (--psm 6, eng) on {len(pages)} generated text pages; character error rate, %")
    print(f"tovri_batch: {args.setting.strip() or 'its defaults'}")
    print(f"{'page':<12}" + "".join(f"{m:>14}" for m in methods))
    for k, page in enumerate(pages):
        truth = normalise(page.with_suffix(".txt").read_text(encoding="utf-8"))
        row = f"{page.stem:<12}"
        for m, text in zip(methods, texts[3 * k:3 * k + 3]):
            rate = 100.0 * Levenshtein.distance(text, truth) / len(truth)
            rates[m].append(rate)
            lost[m] += missed(text, truth)
            row += f"{rate:>14.2f}"
        print(row)
    for name, of in (("mean", statistics.mean), ("median", statistics.median), ("worst", max)):
        print(f"{name:<12}" + "".join(f"{of(rates[m]):>14.2f}" for m in methods))
    print("transcript characters most often dropped or misread:")
    for m in methods:
        print(f"  {m}: {shown(lost[m])}")


if __name__ == "__main__":
    main()
