# tovri.threshold: ink exactly where to_grey(page) < T, on random pages and
# settings, and the pixels where T follows the pixel itself.
import numpy as np
import pytest
from conftest import random_page

import tovri


def random_setting(rng):
    return dict(region_size=int(rng.integers(1, 40)), sensitivity=float(rng.uniform(-1, 1)),
                lower_bound=int(rng.integers(0, 80)) if rng.random() < 0.3 else 0,
                upper_bound=int(rng.integers(150, 256)) if rng.random() < 0.3 else 255,
                q=float(rng.uniform(-1, 3)), p1=float(rng.uniform(-1, 0.95)),
                p2=float(rng.uniform(0, 1.2)))


def test_ink_exactly_where_the_page_lies_below_the_surface():
    rng = np.random.default_rng(25)
    for i in range(150):
        height, width = rng.integers(1, 60, 2)
        page = random_page(rng, int(height), int(width))
        if i % 3 == 0:
            page = page / 255.0  # a float page: compared on its grey
        setting = random_setting(rng)
        surface = tovri.threshold(page, **setting, threads=int(rng.integers(0, 3)))
        result = tovri.binarize(page, **setting, despeckle=None)[2]
        assert surface.dtype == np.float64 and surface.shape == result.shape
        np.testing.assert_array_equal(tovri.to_grey(page) < surface, result == 0,
                                      err_msg=f"page {i}, {setting}")


@pytest.mark.parametrize("q", [1.0, -1.0])
def test_at_rough_paper_the_surface_follows_the_pixel(q):
    # Every pixel above upper_bound is rough paper, its background the pixel:
    # T - page is -d of the pixel's own level there, whose sign alone decides
    # (a negative q makes all of them ink).
    page = random_page(np.random.default_rng(4), 80, 90)
    setting = dict(region_size=11, upper_bound=150, q=q)
    surface = tovri.threshold(page, **setting)
    rough, _, result = tovri.binarize(page, **setting, despeckle=None)
    paper = rough == 255
    assert (page[paper] > 150).any()
    margin = surface[paper] - page[paper]
    levels = {}
    for level, value in zip(page[paper], margin):
        assert levels.setdefault(level, value) == value, "T - page differs within a level"
    assert ((margin > 0) == (q < 0)).all()
    assert ((result[paper] == 0) == (q < 0)).all()
