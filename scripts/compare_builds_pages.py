#!/usr/bin/env python3
"""Turns the pages the project's generators drew into scripts/compare-builds'
fixed collection: the page kinds and the broken files the generators do not
make.

Usage: compare_builds_pages.py SOURCE_DIR COLLECTION_DIR

SOURCE_DIR holds sample.png and sample_gt.png (tools/make_sample_page) and
train_00000.png, train_00000_gt.png, train_00001.png, train_00001_gt.png
(tools/make_training_pages). Writes into COLLECTION_DIR:

  pages/grey.png        8-bit grey PNG           truth/grey_gt.png
  pages/colour.jpg      RGB JPEG                 truth/colour_gt.png
  pages/deep.tif        16-bit grey TIFF         truth/deep_gt.png
  pages/palette.bmp     8-bit palette BMP        truth/palette_gt.png
  pages/multi.tif       three-page 8-bit TIFF
  pages/cut.jpg         a JPEG cut short (damaged)
  pages/not-an-image.png  text, not an image
  pages/clash.png, pages/clash.tif  two inputs with one output name
  pages/empty/          an empty folder

Every page is cropped small so that the runs take seconds; the same crop of
the ground truth keeps the sizes matching. Everything written depends only on
the inputs, so the collection is the same bytes every time.
"""

import os
import sys

import numpy as np
from PIL import Image

# A fixed crop keeps pages small; (left, top, width, height).
CROP = (200, 200, 320, 240)


def crop(image):
    left, top, width, height = CROP
    return image.crop((left, top, left + width, top + height))


def load_grey(path):
    return crop(Image.open(path).convert("L"))


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, out = sys.argv[1], sys.argv[2]
    pages = os.path.join(out, "pages")
    truth = os.path.join(out, "truth")
    os.makedirs(os.path.join(pages, "empty"), exist_ok=True)
    os.makedirs(truth, exist_ok=True)

    def src(name):
        return os.path.join(source, name)

    sample, sample_gt = load_grey(src("sample.png")), load_grey(src("sample_gt.png"))
    train0, train0_gt = load_grey(src("train_00000.png")), load_grey(src("train_00000_gt.png"))
    train1, train1_gt = load_grey(src("train_00001.png")), load_grey(src("train_00001_gt.png"))

    # 8-bit grey PNG with a resolution.
    sample.save(os.path.join(pages, "grey.png"), dpi=(300, 300))
    sample_gt.save(os.path.join(truth, "grey_gt.png"))

    # RGB JPEG: the grey page tinted, so that the channels differ.
    grey = np.asarray(train0, dtype=np.float64)
    rgb = np.stack([grey, grey * 0.92 + 10, grey * 0.8 + 20], axis=-1)
    colour = Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8), "RGB")
    colour.save(os.path.join(pages, "colour.jpg"), quality=92, dpi=(200, 200))
    train0_gt.save(os.path.join(truth, "colour_gt.png"))

    # 16-bit grey TIFF.
    deep = (np.asarray(train1, dtype=np.uint32) * 257).astype(np.uint16)
    Image.fromarray(deep, "I;16").save(os.path.join(pages, "deep.tif"), dpi=(300, 300))
    train1_gt.save(os.path.join(truth, "deep_gt.png"))

    # 8-bit palette BMP: the sample page in a 16-colour palette.
    palette = sample.convert("RGB").quantize(colors=16, method=Image.Quantize.MEDIANCUT,
                                             dither=Image.Dither.NONE)
    palette.save(os.path.join(pages, "palette.bmp"))
    sample_gt.save(os.path.join(truth, "palette_gt.png"))

    # Multi-page TIFF, three 8-bit pages.
    first, *rest = [sample, train0, train1]
    first.save(os.path.join(pages, "multi.tif"), save_all=True, append_images=rest,
               dpi=(300, 300))

    # A JPEG cut short: its first 60 % only.
    with open(os.path.join(pages, "colour.jpg"), "rb") as f:
        data = f.read()
    with open(os.path.join(pages, "cut.jpg"), "wb") as f:
        f.write(data[: len(data) * 6 // 10])

    # Text with an image's name.
    with open(os.path.join(pages, "not-an-image.png"), "w") as f:
        f.write("This is a text file, not a page.\n")

    # Two inputs whose outputs would both be clash.tif.
    train1.save(os.path.join(pages, "clash.png"))
    train0.save(os.path.join(pages, "clash.tif"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
