# What the suite shares: random pages and the real tools to compare with.
# The tools come from TOVRI_THRES and TOVRI_BATCH (CTest names the built ones),
# else from PATH, so the suite runs the same against an installed package.
import os
import struct
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image


def pytest_configure(config):
    # Where the module must come from when the caller says (the build folder,
    # a wheel's virtual environment): never a copy found first elsewhere.
    expected = os.environ.get("TOVRI_MODULE_DIR")
    if expected:
        import tovri

        found = Path(tovri.__file__).resolve().parent.parent
        if found != Path(expected).resolve():
            raise pytest.UsageError(f"tovri imported from {found}, not {expected}")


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


def write_tiff(path, pixels, dpi=300):
    """An uncompressed one-strip TIFF of H x W or H x W x C samples (uint8,
    uint16 or float32; C = 3 is RGB, 4 RGB with unassociated alpha), for the
    kinds PIL does not write."""
    pixels = np.ascontiguousarray(pixels)
    height, width = pixels.shape[:2]
    channels = pixels.shape[2] if pixels.ndim == 3 else 1
    bits = pixels.dtype.itemsize * 8
    sample_format = 3 if pixels.dtype.kind == "f" else 1
    data = pixels.astype(pixels.dtype.newbyteorder("<")).tobytes()
    extra = b""  # values that do not fit in their tag: (offset placeholder, bytes)

    def values(type_, items):
        return (type_, len(items), struct.pack("<" + {3: "H", 4: "I", 5: "II"}[type_] * len(items),
                                               *[v for item in items for v in
                                                 (item if isinstance(item, tuple) else (item,))]))

    tags = {256: values(4, [width]), 257: values(4, [height]), 258: values(3, [bits] * channels),
            259: values(3, [1]), 262: values(3, [2 if channels >= 3 else 1]),
            273: values(4, [0]), 277: values(3, [channels]), 278: values(4, [height]),
            279: values(4, [len(data)]), 282: values(5, [(dpi, 1)]), 283: values(5, [(dpi, 1)]),
            284: values(3, [1]), 296: values(3, [2]), 339: values(3, [sample_format] * channels)}
    if channels == 4:
        tags[338] = values(3, [2])
    ifd_offset = 8
    ifd_size = 2 + 12 * len(tags) + 4
    after = ifd_offset + ifd_size
    entries, extra = [], b""
    for tag in sorted(tags):
        type_, count, payload = tags[tag]
        if len(payload) <= 4:
            entries.append(struct.pack("<HHI", tag, type_, count) + payload.ljust(4, b"\0"))
        else:
            entries.append(struct.pack("<HHII", tag, type_, count, after + len(extra)))
            extra += payload
    data_offset = after + len(extra)
    entries = [e if not e.startswith(struct.pack("<H", 273)) else
               struct.pack("<HHII", 273, 4, 1, data_offset) for e in entries]
    with open(path, "wb") as file:
        file.write(b"II*\0" + struct.pack("<I", ifd_offset) + struct.pack("<H", len(tags)) +
                   b"".join(entries) + struct.pack("<I", 0) + extra + data)


@pytest.fixture
def run_batch(batch_path, tmp_path):
    """tovri_batch on a page file with the given options: its three results as
    (rough_mask, background, result)."""
    count = [0]

    def run(page_file, *options):
        count[0] += 1
        out = tmp_path / f"out{count[0]}"
        subprocess.run([batch_path, "--quiet", "--keep-intermediate", *options, str(out),
                        str(page_file)], check=True)
        stem = out / Path(page_file).stem
        with Image.open(f"{stem}.background.tif") as image:
            background = np.asarray(image).copy()
        return read_mask(f"{stem}.rough.tif"), background, read_mask(f"{stem}.tif")

    return run
