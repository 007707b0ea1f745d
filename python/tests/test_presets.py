# The defaults are tovri_batch's, BATCH and TYPICAL the two settings as
# keyword sets, and sizes given as lengths and areas make the pixels
# tovri_batch makes of them.
import re
import subprocess

import numpy as np
import pytest
from conftest import random_page
from PIL import Image

import tovri


def batch_has_speck_filter(batch_path):
    help_text = subprocess.run([batch_path, "--help"], capture_output=True, text=True).stdout
    return "--despeckle" in help_text


@pytest.mark.parametrize("dpi", [300, 600, 212])
def test_the_defaults_are_tovri_batch_s(run_batch, batch_path, tmp_path, dpi):
    page = random_page(np.random.default_rng(dpi), 120, 150)
    Image.fromarray(page).save(tmp_path / "page.png", dpi=(dpi, dpi))
    expected = run_batch(tmp_path / "page.png")
    specks = {} if batch_has_speck_filter(batch_path) else {"despeckle": None}
    got = tovri.binarize(page, dpi=dpi, **specks)
    for what, mine, theirs in zip(("rough mask", "background", "result"), got, expected):
        np.testing.assert_array_equal(mine, theirs, err_msg=what)


def test_presets_are_the_two_settings_as_keywords(run_thres):
    page = random_page(np.random.default_rng(1), 80, 90)
    for mine, theirs in zip(tovri.binarize(page, **tovri.BATCH), tovri.binarize(page)):
        np.testing.assert_array_equal(mine, theirs)
    for mine, theirs in zip(tovri.binarize(page, **tovri.TYPICAL), run_thres(page)):
        np.testing.assert_array_equal(mine, theirs)
    stage = {k: tovri.BATCH[k] for k in ("region_size", "sensitivity", "lower_bound",
                                         "upper_bound")}
    np.testing.assert_array_equal(tovri.niblack_threshold(page, **stage),
                                  tovri.niblack_threshold(page))


def region_of(batch_path, tmp_path, page, region, dpi):
    """The window tovri_batch makes of --region-size REGION on a page of DPI."""
    Image.fromarray(page).save(tmp_path / "page.png", dpi=(dpi, dpi))
    run = subprocess.run([batch_path, "--region-size", region, str(tmp_path / "out"),
                          str(tmp_path / "page.png")], capture_output=True, text=True, check=True)
    return int(re.search(r"region_size (\d+) \(", run.stderr).group(1))


@pytest.mark.parametrize("region,dpi", [("1.27mm", 300), ("0.05in", 600), ("0.127cm", 300),
                                        ("2.6mm", 150), ("0.3in", 4800), ("0.02in", 100),
                                        ("1e-3in", 300)])
def test_lengths_make_tovri_batch_s_windows(batch_path, tmp_path, region, dpi):
    page = random_page(np.random.default_rng(2), 70, 60)
    pixels = region_of(batch_path, tmp_path, page, region, dpi)
    np.testing.assert_array_equal(tovri.niblack_threshold(page, region_size=region, dpi=dpi),
                                  tovri.niblack_threshold(page, region_size=pixels))
    np.testing.assert_array_equal(
        tovri.estimate_background(page, page > 120, region_size=region, dpi=dpi),
        tovri.estimate_background(page, page > 120, region_size=pixels))


def specks_at(mask, area, distance):
    """Whether each of the two test specks survives."""
    cleaned = tovri.despeckle(mask, max_area=area, max_distance=distance, dpi=100)
    return bool(cleaned[5, 5] == 0), bool(cleaned[5, 150] == 0)


def test_speck_sizes_as_areas_and_lengths():
    # At 100 dpi 1 in² is 10000 pixels and 0.1 in 10 pixels. A 100 x 100 speck
    # stands alone; a 2 x 2 one lies 10 lines above a larger block (the
    # filter reaches further along a line).
    mask = np.full((130, 300), 255, np.uint8)
    mask[5:105, 5:105] = 0
    mask[5:7, 150:152] = 0
    mask[16:130, 140:240] = 0
    cases = [
        (("1in2", "0.1in"), (False, True)),
        (("6.4516cm2", "0.254cm"), (False, True)),
        (("645.16mm2", "2.54mm"), (False, True)),
        ((9999, 10), (True, True)),
        ((10000, "0.09in"), (False, False)),
        (("0.0003in2", 10), (True, True)),  # 3 pixels: the 4-pixel speck is too large
    ]
    for (area, distance), expected in cases:
        assert specks_at(mask, area, distance) == expected, (area, distance)


def test_binarize_s_speck_filter_is_despeckle_given_the_page_after_the_stages():
    page = random_page(np.random.default_rng(6), 150, 140)
    rough, background, plain = tovri.binarize(page, despeckle=None)
    rough_450, background_450, at_450 = tovri.binarize(page, despeckle=None, dpi=450)
    for specks in [(40, 3), ("0.5mm2", "0.2mm"), tovri.BATCH["despeckle"]]:
        expected = tovri.despeckle(at_450, *specks, dpi=450, page=page,
                                   background=background_450, rough_mask=rough_450)
        np.testing.assert_array_equal(tovri.binarize(page, despeckle=specks, dpi=450)[2], expected)
    default = tovri.binarize(page)[2]
    assert (default != plain).any(), "the page has no specks to show the filter on"
    np.testing.assert_array_equal(
        default, tovri.despeckle(plain, *tovri.BATCH["despeckle"], page=page,
                                 background=background, rough_mask=rough))
    with pytest.raises(ValueError, match="go together"):
        tovri.despeckle(plain, page=page)


@pytest.mark.parametrize("specks,dpi", [("0.5mm2,0.2mm", 450), ("40,3", 300),
                                        ("0.001in2,0.01in", 600), ("0.02cm2,0.1cm", 212)])
def test_speck_sizes_make_tovri_batch_s_filter(run_batch, tmp_path, specks, dpi):
    page = random_page(np.random.default_rng(dpi), 150, 140)
    Image.fromarray(page).save(tmp_path / "page.png", dpi=(dpi, dpi))
    expected = run_batch(tmp_path / "page.png", "--despeckle", specks)[2]
    area, distance = specks.split(",")
    pair = tuple(int(v) if v.isdigit() else v for v in (area, distance))
    np.testing.assert_array_equal(tovri.binarize(page, despeckle=pair, dpi=dpi)[2], expected)
