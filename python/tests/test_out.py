# out=: results written into the caller's arrays equal new ones, whatever the
# arrays held before, and the same arrays come back.
import numpy as np
import pytest
from conftest import random_page

import tovri


def padded(shape, fill):
    """A writeable array of `shape` whose rows lie apart (a row stride above its width)."""
    return np.full((shape[0], shape[1] + 7), fill, np.uint8)[:, : shape[1]]


def test_binarize_into_reused_arrays_equals_new_results():
    rng = np.random.default_rng(12)
    shape = (90, 110)
    outs = (np.empty(shape, np.uint8), padded(shape, 77), np.empty(shape, np.uint8)[::-1])
    for seed in range(4):
        page = random_page(rng, *shape)
        expected = tovri.binarize(page, threads=1)
        got = tovri.binarize(page, threads=int(seed), out=outs)
        assert all(g is o for g, o in zip(got, outs))
        for mine, theirs in zip(got, expected):
            np.testing.assert_array_equal(mine, theirs)
    # Some given, some new.
    got = tovri.binarize(page, out=(None, outs[1], None))
    assert got[1] is outs[1] and got[0] is not outs[0]
    np.testing.assert_array_equal(got[2], expected[2])


def test_each_stage_into_an_array():
    page = random_page(np.random.default_rng(13), 70, 50)
    rough, background, result = tovri.binarize(page, despeckle=None)
    out = np.full(page.shape, 9, np.uint8)
    calls = [
        (lambda: tovri.niblack_threshold(page, out=out), rough),
        (lambda: tovri.estimate_background(page, rough, out=out), background),
        (lambda: tovri.final_threshold(page, background, rough, out=out), result),
        (lambda: tovri.despeckle(result, 20, 3, out=out), tovri.despeckle(result, 20, 3)),
    ]
    for call, expected in calls:
        out[:] = 9
        assert call() is out
        np.testing.assert_array_equal(out, expected)
    in_place = result.copy()
    tovri.despeckle(in_place, 20, 3, out=in_place)
    np.testing.assert_array_equal(in_place, tovri.despeckle(result, 20, 3))


@pytest.mark.parametrize("which", [0, 1, 2])
def test_out_arrays_that_overlap_are_refused(which):
    page = random_page(np.random.default_rng(14), 30, 40)
    shared = np.empty((30, 40), np.uint8)
    outs = [np.empty((30, 40), np.uint8) for _ in range(3)]
    outs[which] = shared
    outs[(which + 1) % 3] = shared
    with pytest.raises(ValueError, match="share memory"):
        tovri.binarize(page, out=tuple(outs))
