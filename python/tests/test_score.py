import csv
import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import random_page, save_page
from PIL import Image

import tovri

# Real pages with their ground truth, beside the repository (never in it).
CORPUS = Path(os.environ.get("TOVRI_CORPUS") or
              Path(__file__).resolve().parents[3] / "shared" / "corpus" / "dibco")


def batch_scores(batch, tmp_path, pages, truth):
    """tovri_batch's report on the pages, scored against the folder `truth`:
    {page name: its row's fm, fps, psnr, drd as printed}."""
    report = tmp_path / "report.csv"
    # The library's typical values, which tovri_batch's defaults are not, and
    # no speck filter, which the batch runs after the stages by default.
    typical = ["--region-size", "31", "--sensitivity", "-0.2", "--q", "1.0", "--p1", "0.5",
               "--p2", "0.8", "--despeckle", "off"]
    subprocess.run([batch, "--quiet", *typical, "--ground-truth", str(truth), "--report",
                    str(report), str(tmp_path / "out"), *map(str, pages)], check=True)
    with open(report, newline="") as file:
        rows = [row for row in csv.DictReader(file) if row["path"] != "mean"]
    assert len(rows) == len(pages)
    return {Path(row["path"]).stem: [row[k] for k in ("fm", "fps", "psnr", "drd")] for row in rows}


def printed(scores):
    return [f"{value:.4f}" for value in scores]


def grey(path):
    with Image.open(path) as image:
        assert image.mode == "L"
        return np.asarray(image)


def test_scores_equal_tovri_batch_s_on_random_pages(batch_path, tmp_path):
    # Ground truths where every value but 0 is paper, as tovri_batch reads them.
    rng = np.random.default_rng(21)
    pages, truth = [], tmp_path / "truth"
    truth.mkdir()
    for i, (height, width) in enumerate([(60, 83), (1, 30), (31, 1), (9, 9), (120, 97)]):
        page = random_page(rng, height, width)
        ink = tovri.binarize(page, region_size=7, q=0.6)[2] == 0
        ink ^= rng.random(page.shape) < 0.05
        save_page(page, tmp_path / f"page{i}.png")
        save_page(np.where(ink, 0, rng.integers(1, 256, page.shape)).astype(np.uint8),
                  truth / f"page{i}_gt.png")
        pages.append(tmp_path / f"page{i}.png")
    reported = batch_scores(batch_path, tmp_path, pages, truth)
    for page in pages:
        result = tovri.binarize(grey(page), **tovri.TYPICAL)[2]
        assert printed(tovri.score(result, grey(truth / f"{page.stem}_gt.png"))) == \
            reported[page.stem], page.stem


@pytest.mark.skipif(not CORPUS.is_dir(), reason="no shared corpus of real pages here")
def test_scores_equal_tovri_batch_s_on_real_pages(batch_path, tmp_path):
    def pixels(path):
        with Image.open(path) as image:
            return image.size[0] * image.size[1]

    pages = sorted((p for p in CORPUS.glob("*.png") if not p.stem.endswith("_gt")), key=pixels)[:3]
    reported = batch_scores(batch_path, tmp_path, pages, CORPUS)
    for page in pages:
        result = tovri.binarize(grey(page), **tovri.TYPICAL)[2]
        scores = tovri.score(result, grey(CORPUS / f"{page.stem}_gt.png"))
        assert printed(scores) == reported[page.stem], page.name


def test_scores_read_by_name_and_unpack():
    truth = np.full((20, 30), 255, np.uint8)
    truth[5:9, 3:25] = 0
    result = truth.copy()
    scores = tovri.score(result, truth)
    assert isinstance(scores, tovri.Scores) and isinstance(scores, tuple)
    fm, fps, psnr, drd = scores
    assert (fm, fps, psnr, drd) == (scores.fm, scores.fps, scores.psnr, scores.drd)
    assert (fm, fps, drd) == (100.0, 100.0, 0.0) and math.isinf(psnr)
    result[6, 10] = 255
    assert tovri.score(result, truth).fm < 100


def test_scores_of_any_layout_equal_those_of_contiguous_copies():
    rng = np.random.default_rng(4)
    page = random_page(rng, 40, 50)
    result = tovri.binarize(page)[2]
    truth = tovri.binarize(page, region_size=9)[2]
    expected = tovri.score(result, truth)
    assert tovri.score(result[::-1][::-1], np.asfortranarray(truth)) == expected
    assert tovri.score(result.T, truth.T.copy()) == tovri.score(result.T.copy(), truth.T.copy())
