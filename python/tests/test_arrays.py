# Every array kind the module takes equals what tovri_batch makes of the same
# page saved as a file, through its own grey rule: 16-bit, float (clipped,
# NaN), bool, and colour with and without alpha.
import subprocess

import numpy as np
import pytest
from conftest import random_page, write_tiff
from PIL import Image

import tovri

TYPICAL_OPTIONS = ["--region-size", "31", "--sensitivity", "-0.2", "--q", "1.0", "--p1", "0.5",
                   "--p2", "0.8"]


@pytest.fixture(scope="module")
def stage_options(batch_path):
    """The typical values, and no speck filter where tovri_batch has one."""
    help_text = subprocess.run([batch_path, "--help"], capture_output=True, text=True).stdout
    return TYPICAL_OPTIONS + (["--despeckle", "off"] if "--despeckle" in help_text else [])


def grey_page(seed, height=61, width=83):
    return random_page(np.random.default_rng(seed), height, width)


def sixteen_bit(rng, page):
    """Full-range samples, rounding edges among them: v * 257 + 128 is the
    last value that rounds down to v."""
    wide = page.astype(np.uint32) * 257 + rng.integers(-128, 129, page.shape)
    wide[0, :4] = [0, 65535, 128, 129]
    return np.clip(wide, 0, 65535).astype(np.uint16)


def floats(rng, page):
    """[0, 1] with a margin beyond both ends, NaN, and halves of a level."""
    values = (page.astype(np.float32) + rng.uniform(-0.5, 0.5, page.shape)) / 255
    values[0, :6] = [np.nan, -0.25, 1.5, 0.5 / 255, 254.5 / 255, np.inf]
    values[1, :20] = -np.inf
    return values.astype(np.float32)


def colour(rng, page, dtype, alpha):
    """RGB around the grey page, channels apart; alpha across 0 .. 255 (or 16 bits)."""
    channels = [np.clip(page.astype(int) + rng.integers(-60, 61, page.shape), 0, 255)
                for _ in range(3)]
    if alpha:
        a = rng.integers(0, 256, page.shape)
        a[2:6] = 255
        a[6:8] = 0
        channels.append(a)
    out = np.stack(channels, axis=2)
    if dtype == np.uint16:
        return np.clip(out * 257 + rng.integers(-128, 129, out.shape), 0, 65535).astype(np.uint16)
    return out.astype(np.uint8)


def save_png(path, array):
    Image.fromarray(array).save(path, dpi=(300, 300))


# (name, how the array is made from a grey page and a generator, how it is saved)
KINDS = [
    ("uint16 PNG", sixteen_bit, lambda path, a: save_png(path.with_suffix(".png"), a)),
    ("uint16 TIFF", sixteen_bit, write_tiff),
    ("float32 TIFF", floats, write_tiff),
    ("bool 1-bit PNG", lambda rng, page: page > 140,
     lambda path, a: save_png(path.with_suffix(".png"), a)),
    ("RGB PNG", lambda rng, page: colour(rng, page, np.uint8, False),
     lambda path, a: save_png(path.with_suffix(".png"), a)),
    ("RGBA PNG", lambda rng, page: colour(rng, page, np.uint8, True),
     lambda path, a: save_png(path.with_suffix(".png"), a)),
    ("RGB 48-bit TIFF", lambda rng, page: colour(rng, page, np.uint16, False), write_tiff),
    ("RGBA 64-bit TIFF", lambda rng, page: colour(rng, page, np.uint16, True), write_tiff),
]


@pytest.mark.parametrize("name,make,save", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_equals_tovri_batch_on_the_same_page_as_a_file(run_batch, stage_options,
                                                                 tmp_path, name, make, save):
    rng = np.random.default_rng(len(name))
    array = make(rng, grey_page(len(name)))
    save(tmp_path / "page.tif", array)
    page_file = next(tmp_path.glob("page.*"))
    expected = run_batch(page_file, *stage_options)
    got = tovri.binarize(array, **tovri.TYPICAL)
    for what, mine, theirs in zip(("rough mask", "background", "result"), got, expected):
        np.testing.assert_array_equal(mine, theirs, err_msg=f"{name}: {what}")
    assert np.array_equal(tovri.binarize(tovri.to_grey(array), **tovri.TYPICAL)[1], got[1])


def test_float64_is_the_float_rule_on_its_value():
    # A float32 page taken up to float64 gives the same grey; values a float32
    # cannot hold are rounded from the double itself.
    values = floats(np.random.default_rng(3), grey_page(3))
    np.testing.assert_array_equal(tovri.to_grey(values.astype(np.float64)),
                                  tovri.to_grey(values))
    edge = np.array([[np.nextafter(0.5 / 255, 0), 0.5 / 255, np.nextafter(1.0, 0), 1e-300]])
    assert tovri.to_grey(edge).tolist() == [[0, 1, 255, 0]]


@pytest.mark.parametrize("dtype", [">u2", ">f4", ">f8"])
def test_swapped_bytes_are_read_as_their_values(dtype):
    values = floats(np.random.default_rng(5), grey_page(5))
    native = values if dtype[1] == "f" else (np.nan_to_num(values).clip(0, 1) * 65535).astype(np.uint16)
    np.testing.assert_array_equal(tovri.to_grey(native.astype(dtype)), tovri.to_grey(native))


def test_any_layout_and_thread_count_of_every_kind_equals_its_contiguous_copy():
    rng = np.random.default_rng(8)
    page = grey_page(8, 300, 70)  # bands of rows for up to 4 threads
    for name, make, _ in KINDS:
        array = make(rng, page)
        for view in (array[::-1], array[:, ::-2], np.asfortranarray(array), array.swapaxes(0, 1)):
            expected = tovri.to_grey(np.ascontiguousarray(view), threads=1)
            for threads in (0, 3, 4):
                np.testing.assert_array_equal(tovri.to_grey(view, threads=threads), expected,
                                              err_msg=f"{name}, {threads} threads")


def test_masks_take_bool_with_false_as_ink():
    page = grey_page(9)
    rough, background, result = tovri.binarize(page, despeckle=None)
    np.testing.assert_array_equal(tovri.estimate_background(page, rough > 0), background)
    np.testing.assert_array_equal(tovri.final_threshold(page, background, rough != 0), result)
    np.testing.assert_array_equal(tovri.despeckle(result > 0), tovri.despeckle(result))
    assert tovri.score(result > 0, rough) == tovri.score(result, rough)
