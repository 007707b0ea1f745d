import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import random_page

import tovri

# (height, width, parameters): odd widths, degenerate shapes, windows larger
# than the page, bounds that override, the extremes of q, p1 and p2.
CASES = [
    (37, 53, {}),
    (64, 65, {"region_size": 3, "sensitivity": 0.3}),
    (1, 1, {}),
    (1, 41, {"region_size": 5}),
    (41, 1, {"region_size": 5}),
    (2, 3, {"region_size": 1}),
    (30, 31, {"region_size": 200, "q": 0.0}),
    (50, 47, {"region_size": 15, "lower_bound": 60, "upper_bound": 190}),
    (45, 77, {"region_size": 11, "q": 2.2, "p1": -1.5, "p2": 1.3}),
    (33, 9, {"region_size": 2, "sensitivity": -1.0, "p1": 0.9, "p2": 0.0}),
]


@pytest.mark.parametrize("height,width,parameters", CASES)
def test_equals_tovri_thres(run_thres, height, width, parameters):
    page = random_page(np.random.default_rng(height * 1000 + width), height, width)
    expected = run_thres(page, **parameters)
    got = tovri.binarize(page, **{**tovri.TYPICAL, **parameters}, threads=2)
    for name, mine, theirs in zip(("rough mask", "background", "result"), got, expected):
        assert mine.dtype == np.uint8 and mine.shape == page.shape, name
        np.testing.assert_array_equal(mine, theirs, err_msg=name)


def views(page):
    """Layouts of the same pixels: negative strides, strided columns, a
    transposition, Fortran order, rows that overlap (a broadcast row)."""
    return {
        "flipped rows": page[::-1],
        "flipped columns": page[:, ::-1],
        "both flipped": page[::-1, ::-1],
        "every second column": page[:, ::2],
        "every third row, odd columns": page[::3, 1::2],
        "transposed": page.T,
        "fortran": np.asfortranarray(page),
        "padded rows": np.pad(page, ((0, 0), (0, 13)))[:, : page.shape[1]],
        "one column of a wider page": page[:, 5:6],
        "one row, reversed": page[7:8, ::-1],
        "broadcast row": np.broadcast_to(page[3], (9, page.shape[1])),
        "read-only": np.frombuffer(page.tobytes(), np.uint8).reshape(page.shape),
    }


@pytest.mark.parametrize("name", list(views(np.zeros((12, 12), np.uint8))))
def test_any_layout_equals_its_contiguous_copy(name):
    page = random_page(np.random.default_rng(7), 40, 57)
    view = views(page)[name]
    expected = tovri.binarize(np.ascontiguousarray(view), region_size=7)
    got = tovri.binarize(view, region_size=7)
    for mine, theirs in zip(got, expected):
        np.testing.assert_array_equal(mine, theirs)


def test_results_own_fresh_contiguous_buffers():
    page = random_page(np.random.default_rng(3), 20, 30)
    before = page.copy()
    results = tovri.binarize(page)
    np.testing.assert_array_equal(page, before)
    for result in results:
        assert result.flags.c_contiguous and result.flags.writeable
        assert not np.shares_memory(result, page)
    results[0][:] = 7  # each is its own buffer
    assert (results[2] != 7).any()


def test_stages_chain_to_binarize():
    page = random_page(np.random.default_rng(11), 48, 35)
    p = dict(region_size=9, sensitivity=-0.1, lower_bound=20, upper_bound=230)
    rough, background, result = tovri.binarize(page, **p, q=1.4, p1=0.3, p2=0.6, despeckle=None)
    np.testing.assert_array_equal(tovri.niblack_threshold(page, **p), rough)
    # Masks given to the stages: any value other than 0 is paper, any layout.
    loose = np.where(rough == 0, 0, 1).astype(np.uint8)[::-1].copy()[::-1]
    np.testing.assert_array_equal(tovri.estimate_background(page, loose, region_size=9),
                                  background)
    np.testing.assert_array_equal(
        tovri.final_threshold(page, background.T.copy().T, loose, q=1.4, p1=0.3, p2=0.6),
        result)


def test_threads_of_python_binarize_pages_at_once():
    pages = [random_page(np.random.default_rng(seed), 150, 130 + seed) for seed in range(8)]
    expected = [tovri.binarize(page, threads=1) for page in pages]
    got = [None] * len(pages)

    def work(i):
        got[i] = tovri.binarize(pages[i], threads=2)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(pages))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    for mine, theirs in zip(got, expected):
        for a, b in zip(mine, theirs):
            np.testing.assert_array_equal(a, b)


# The library keeps its worker threads from call to call: a child forked
# while they exist, and while other threads call, must make its own (one
# that waited on the parent's would hang until its alarm), and the
# interpreter must exit with them idle.
KEPT_WORKERS_SCRIPT = """
import os, signal, sys, threading
import numpy as np
import tovri
page = np.random.default_rng(3).integers(0, 256, (700, 300), dtype=np.uint8)
expected = tovri.binarize(page, threads=1)
stop = threading.Event()
def busy():
    while not stop.is_set():
        tovri.binarize(page, threads=4)
callers = [threading.Thread(target=busy) for _ in range(3)]
for caller in callers:
    caller.start()
for _ in range(5):
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        got = tovri.binarize(page, threads=4)
        os._exit(0 if all(np.array_equal(a, b) for a, b in zip(got, expected)) else 1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        stop.set()
        sys.exit(f"a forked child ended with status {status}")
stop.set()
for caller in callers:
    caller.join()
"""


def test_forked_children_and_the_exit_with_workers_kept():
    module_dir = str(Path(tovri.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [module_dir, *filter(None, [os.environ.get("PYTHONPATH")])]))
    run = subprocess.run([sys.executable, "-W", "ignore", "-c", KEPT_WORKERS_SCRIPT],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr


def test_the_gil_is_released_while_the_library_works():
    # With a switch interval far longer than the run, a thread that holds the
    # GIL keeps it until it blocks or ends. The main thread waits for the worker
    # to start; if binarize kept the GIL, the main thread could run again only
    # once the worker had set `done`. Seeing it unset shows the release. The
    # main thread could still miss the window if not scheduled for the whole
    # run, so a few attempts are allowed; a binding that keeps the GIL fails all.
    page = np.random.default_rng(5).integers(0, 256, (2500, 2500), dtype=np.uint8)
    interval = sys.getswitchinterval()
    seen = []
    try:
        sys.setswitchinterval(1000.0)
        for _ in range(3):
            entered, done = threading.Event(), []

            def work():
                entered.set()
                tovri.binarize(page, threads=1)
                done.append(True)

            worker = threading.Thread(target=work)
            worker.start()
            entered.wait()
            seen.append(not done)
            worker.join()
            if seen[-1]:
                break
    finally:
        sys.setswitchinterval(interval)
    assert seen[-1], f"the main thread never ran while binarize worked ({len(seen)} attempts)"


def test_version_is_the_tools_and_the_library_is_linked_in(batch_path):
    # The module carries the library itself: it works with no libtovri beside it.
    run = subprocess.run([batch_path, "--version"], capture_output=True, text=True, check=True)
    assert run.stdout.split()[1] == tovri.__version__
    with open(f"/proc/{os.getpid()}/maps") as maps:
        assert "libtovri" not in maps.read()
