# tovri.measure gives the measures tovri_batch logs for the same page and
# result, whatever the page's kind and resolution.
import json
import subprocess

import numpy as np
import pytest
from conftest import random_page
from PIL import Image

import tovri

TYPICAL_OPTIONS = ["--region-size", "31", "--sensitivity", "-0.2", "--q", "1.0", "--p1", "0.5",
                   "--p2", "0.8"]


@pytest.mark.parametrize("kind,dpi", [("grey", 300), ("grey", 600), ("rgb", 150),
                                      ("specks", 300)])
def test_measures_equal_tovri_batch_s_log(batch_path, tmp_path, kind, dpi):
    rng = np.random.default_rng(dpi)
    page = random_page(rng, 140, 170)
    if kind == "specks":  # dots of one to a few pixels, and a dark frame
        for y, x in rng.integers(10, 130, (60, 2)):
            page[y : y + rng.integers(1, 4), x : x + rng.integers(1, 4)] = 10
        page[:5] = 0
    if kind == "rgb":
        page = np.stack([page, np.roll(page, 3, axis=1), page // 2 + 100], axis=2)
    Image.fromarray(page).save(tmp_path / "page.png", dpi=(dpi, dpi))
    help_text = subprocess.run([batch_path, "--help"], capture_output=True, text=True).stdout
    options = TYPICAL_OPTIONS + (["--despeckle", "off"] if "--despeckle" in help_text else [])
    subprocess.run([batch_path, "--quiet", *options, "--log", str(tmp_path / "log.jsonl"),
                    str(tmp_path / "out"), str(tmp_path / "page.png")], check=True)
    logged = json.loads((tmp_path / "log.jsonl").read_text())["measures"]
    result = tovri.binarize(page, **tovri.TYPICAL)[2]
    m = tovri.measure(page, result, dpi=dpi, threads=2)
    assert isinstance(m, tovri.Measures)
    assert m.specks == logged["specks"]
    for name in ("ink_share", "contrast", "speck_share", "stroke_width", "dark_border"):
        assert round(getattr(m, name), 4) == pytest.approx(logged[name], abs=1e-12), name
    assert m == tovri.measure(page[::-1][::-1], result > 0, dpi=dpi)


def test_measure_refuses_what_it_cannot_measure():
    page = np.full((6, 7), 200, np.uint8)
    with pytest.raises(ValueError, match="the result is 7 x 5, the page 7 x 6"):
        tovri.measure(page, page[:5])
    with pytest.raises(ValueError, match="dpi must be above 0, not 0.0"):
        tovri.measure(page, page, dpi=0)
    with pytest.raises(TypeError, match="result must be a numpy array of uint8 or bool"):
        tovri.measure(page, page.astype(np.float32))
