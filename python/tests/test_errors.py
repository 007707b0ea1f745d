import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import save_page

import tovri

PAGE = np.full((6, 7), 200, np.uint8)


@pytest.mark.parametrize(
    "page,error,message",
    [
        (PAGE.astype(np.int16), TypeError,
         "page must be a numpy array of uint8, uint16, float32, float64 or bool, not int16"),
        (PAGE.tolist(), TypeError,
         "page must be a numpy array of uint8, uint16, float32, float64 or bool, not list"),
        (np.uint8(3), TypeError,
         "page must be a numpy array of uint8, uint16, float32, float64 or bool, not uint8"),
        (np.zeros((6, 7, 3), np.float32), TypeError,
         "a colour page must be uint8 or uint16, not float32"),
        (PAGE[0], ValueError,
         "page must have 2 dimensions (rows, columns), or 3 with the colour channels last, not 1"),
        (PAGE[..., None, None], ValueError,
         "page must have 2 dimensions (rows, columns), or 3 with the colour channels last, not 4"),
        (PAGE[..., None], ValueError, "page must have 3 (RGB) or 4 (RGBA) colour channels, not 1"),
        (np.zeros((0, 5), np.uint8), ValueError, "the page is empty (5 x 0)"),
        (np.zeros((4, 0), np.uint8), ValueError, "the page is empty (0 x 4)"),
        (np.lib.stride_tricks.as_strided(PAGE, (1, 2**31), (0, 0)), ValueError,
         "page is too large (2147483648 x 1; at most 2147483647 on a side)"),
    ],
)
def test_bad_pages(page, error, message):
    with pytest.raises(error) as raised:
        tovri.binarize(page)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "function,arguments,message",
    [
        (tovri.estimate_background, (PAGE, PAGE[:5]), "the rough mask is 7 x 5, the page 7 x 6"),
        (tovri.final_threshold, (PAGE, PAGE.T, PAGE), "the background is 6 x 7, the page 7 x 6"),
        (tovri.score, (PAGE, PAGE[:, :3]), "the ground truth is 3 x 6, the page 7 x 6"),
    ],
)
def test_sizes_that_differ(function, arguments, message):
    with pytest.raises(ValueError) as raised:
        function(*arguments)
    assert str(raised.value) == message


# Values a strictly reading tovri_batch refuses, by its option; the module's
# message is the tool's with the value unquoted.
TOOL_CASES = [
    ("region_size", 0),
    ("region_size", 65536),
    ("region_size", -31),
    ("lower_bound", 2**31),
    ("upper_bound", -(2**31) - 1),
    ("p1", 1),
]


@pytest.mark.parametrize("name,value", TOOL_CASES)
def test_bad_parameters_worded_as_tovri_batch_words_them(batch_path, tmp_path, name, value):
    save_page(PAGE, tmp_path / "page.png")
    option = "--" + name.replace("_", "-")
    run = subprocess.run([batch_path, option, str(value), "out", "page.png"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 2, run.stderr
    line = re.fullmatch(rf'tovri_batch: {option}: (.*) \(--help explains the options\)\n',
                        run.stderr)
    assert line, run.stderr
    expected = line.group(1).replace(f'not "{value}"', f"not {value}")
    with pytest.raises(ValueError) as raised:
        tovri.binarize(PAGE, **{name: value})
    assert str(raised.value) == expected


@pytest.mark.parametrize(
    "name,value,message",
    [
        ("sensitivity", float("nan"), "sensitivity must be a finite number, not nan"),
        ("q", float("inf"), "q must be a finite number, not inf"),
        ("p2", -float("inf"), "p2 must be a finite number, not -inf"),
        ("lower_bound", 10**400, "lower_bound must be an integer from -2147483648 to 2147483647, "
         "not inf"),
        ("threads", -1, "threads must be 0 (one for each core) or more, not -1"),
    ],
)
def test_values_no_tool_can_be_given(name, value, message):
    with pytest.raises(ValueError) as raised:
        tovri.binarize(PAGE, **{name: value})
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "function,arguments,message",
    [
        (tovri.estimate_background, (PAGE, PAGE.astype(np.uint16)),
         "rough_mask must be a numpy array of uint8 or bool, not uint16"),
        (tovri.final_threshold, (PAGE, PAGE > 0, PAGE),
         "background must be a numpy array of uint8, not bool"),
        (tovri.score, (PAGE / 255, PAGE), "result must be a numpy array of uint8 or bool, not float64"),
        (tovri.despeckle, (PAGE[..., None],), "mask must have 2 dimensions (rows, columns), not 3"),
    ],
)
def test_masks_and_surfaces_take_fewer_kinds(function, arguments, message):
    with pytest.raises((TypeError, ValueError)) as raised:
        function(*arguments)
    assert str(raised.value) == message


# tovri_batch's --despeckle rules, worded for the arguments.
AREA = ("max_area must be a whole number of pixels from 0 to 1000000 or an area above 0: a "
        "number and mm2, cm2 or in2 (0.23mm2)")
DISTANCE = ("max_distance must be a whole number of pixels from 0 to 10000 or a length above 0: "
            "a number and mm, cm or in (0.5mm)")


@pytest.mark.parametrize(
    "arguments,error,message",
    [
        ({"region_size": "15px"}, ValueError, 'region_size must be a whole number of pixels or a '
         'length above 0 in mm, cm or in ("1.27mm"), not "15px"'),
        ({"region_size": "-1mm"}, ValueError, 'region_size must be a whole number of pixels or a '
         'length above 0 in mm, cm or in ("1.27mm"), not "-1mm"'),
        ({"region_size": "1.27mm", "dpi": 72}, ValueError, "dpi must be from 100 to 4800, not 72.0"),
        ({"dpi": float("nan")}, ValueError, "dpi must be from 100 to 4800, not nan"),
        ({"despeckle": 32}, TypeError,
         "despeckle must be None or a pair (max_area, max_distance), not 32"),
        ({"despeckle": (1.5, 2)}, TypeError, "despeckle's max_area and max_distance must each be "
         "an int or a str, not (1.5, 2)"),
        ({"despeckle": ("0.2mm", 3)}, ValueError, AREA + ', not "0.2mm"'),
        ({"despeckle": (-1, 3)}, ValueError, AREA + ', not "-1"'),
        ({"despeckle": (10**6 + 1, 3)}, ValueError, AREA + ', not "1000001"'),
        ({"despeckle": (5, "2mm2")}, ValueError, DISTANCE + ', not "2mm2"'),
        ({"despeckle": (5, "2000mm")}, ValueError, DISTANCE + ', not "2000mm"'),
        ({"out": np.zeros((6, 7), np.uint8)}, TypeError,
         "out must be None or (rough_mask, background, result), not ndarray"),
        ({"out": (None, None)}, ValueError,
         "out must hold 3 arrays (rough_mask, background, result), not 2"),
        ({"out": (None, np.zeros((7, 6), np.uint8), None)}, ValueError,
         "out[1] must have the page's shape (6, 7), not (7, 6)"),
        ({"out": (None, None, np.zeros((6, 7), np.int8))}, TypeError,
         "out[2] must be a numpy array of uint8 or None, not int8"),
        ({"out": (np.zeros((6, 14), np.uint8)[:, ::2], None, None)}, ValueError,
         "out[0]'s rows must hold their pixels side by side (a column stride of 1)"),
        ({"out": (np.broadcast_to(np.uint8(0), (6, 7)), None, None)}, ValueError,
         "out[0] is read-only"),
        ({"out": (PAGE, None, None)}, ValueError,
         "the rough mask's buffer shares memory with an input"),
    ],
)
def test_sizes_presets_and_outs_that_are_not_taken(arguments, error, message):
    with pytest.raises(error) as raised:
        tovri.binarize(PAGE, **arguments)
    assert str(raised.value) == message


def test_every_function_checks_its_parameters():
    rough, background, _ = tovri.binarize(PAGE)
    calls = [
        lambda: tovri.niblack_threshold(PAGE, lower_bound=2**31),
        lambda: tovri.niblack_threshold(PAGE, sensitivity=float("nan")),
        lambda: tovri.estimate_background(PAGE, rough, region_size=0),
        lambda: tovri.final_threshold(PAGE, background, rough, p1=1),
        lambda: tovri.final_threshold(PAGE, background, rough, q=float("nan")),
        lambda: tovri.threshold(PAGE, p2=float("inf")),
        lambda: tovri.despeckle(rough, max_area="1cm"),
        lambda: tovri.despeckle(rough, max_distance=-2),
        lambda: tovri.estimate_background(PAGE, rough, out=background.T),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize("name,value", [("region_size", 31.0), ("lower_bound", 0.5),
                                        ("threads", 1.0), ("q", "1")])
def test_a_value_of_the_wrong_type_is_a_type_error(name, value):
    with pytest.raises(TypeError):
        tovri.binarize(PAGE, **{name: value})


def test_whole_numbers_of_any_integer_type_are_taken():
    expected = tovri.binarize(PAGE, region_size=5, lower_bound=10)
    got = tovri.binarize(PAGE, region_size=np.int64(5), lower_bound=np.uint8(10))
    for mine, theirs in zip(got, expected):
        np.testing.assert_array_equal(mine, theirs)


def test_memory_that_cannot_be_had_is_a_memory_error():
    # A child process under an address-space limit with room for its pages but
    # not for the library's background surface, nor for the copy of a page whose
    # rows overlap.
    script = textwrap.dedent("""
        import resource, numpy as np, tovri
        page = np.zeros((8000, 8000), np.uint8)  # never touched, so never resident
        broadcast = np.broadcast_to(page[0], page.shape)
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 40 * 2**20, resource.RLIM_INFINITY))
        for each in page, broadcast:
            try:
                tovri.binarize(each, threads=1)
            except MemoryError:
                print("MemoryError")
        """)
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=environment, timeout=120)
    assert (run.returncode, run.stdout) == (0, "MemoryError\n" * 2), run.stderr
