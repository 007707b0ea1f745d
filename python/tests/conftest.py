# What the suite shares: random pages and the real tools to compare with.
# The tools come from TOVRI_THRES and TOVRI_BATCH (CTest names the built ones),
# else from PATH, so the suite runs the same against an installed package.
import os
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image


def tool(variable, name):
    path = os.environ.get(variable) or shutil.which(name)
    if not path:
        pytest.fail(f"{name} not found: set {variable} or put it on PATH")
    return os.path.abspath(path)  # the tools run in a scratch folder


@pytest.fixture(scope="session")
def thres_path():
    return tool("TOVRI_THRES", "tovri_thres")


@pytest.fixture(scope="session")
def batch_path():
    return tool("TOVRI_BATCH", "tovri_batch")


def random_page(rng, height, width):
    """A page with what the stages react to: uneven paper, strokes, noise."""
    y, x = np.mgrid[0:height, 0:width]
    paper = 150 + 60 * np.sin(x / 17.0 + rng.uniform(0, 6)) * np.cos(y / 23.0)
    page = paper + rng.normal(0, 12, (height, width))
    for _ in range(rng.integers(0, 6)):
        y0, x0 = rng.integers(0, height), rng.integers(0, width)
        page[y0 : y0 + rng.integers(1, 5), x0 : x0 + rng.integers(1, 30)] -= rng.uniform(60, 140)
    return np.clip(page, 0, 255).astype(np.uint8)


def save_page(page, path):
    Image.fromarray(page, mode="L").save(path)


def read_mask(path):
    """A 1-bit TIFF as the module's masks are: 0 = ink, 255 = paper."""
    with Image.open(path) as image:
        assert image.mode == "1"
        return np.where(np.asarray(image), 255, 0).astype(np.uint8)


@pytest.fixture
def run_thres(thres_path, tmp_path):
    """tovri_thres on a page: its three files as (rough_mask, background, result)."""

    def run(page, region_size=31, sensitivity=-0.2, lower_bound=0, upper_bound=255, q=1.0, p1=0.5,
            p2=0.8):
        save_page(page, tmp_path / "page.png")
        numbers = [region_size, sensitivity, lower_bound, upper_bound, q, p1, p2]
        subprocess.run([thres_path, "page.png", *map(repr, numbers)], cwd=tmp_path, check=True)
        rough = read_mask(tmp_path / "niblack_treshold.tif")
        with Image.open(tmp_path / "tovri_background.tif") as image:
            assert image.mode == "L"
            background = np.asarray(image).copy()
        return rough, background, read_mask(tmp_path / "filtered.tif")

    return run
