"""The ground truth's small ink components against the large ones, page by
page and over folders: how many the stages keep at tovri_batch's defaults,
and how faint, large and thick they are beside the page's strokes.

Usage: small_marks.py [--handwritten-only] [--each] NAME=DIR ...
A page is <name>.png beside <name>_gt.png (0 ink) in DIR or a folder under
it; its resolution is
the PNG's if 100 to 4800 dpi, else 300 (as tovri_batch takes it). With
--handwritten-only, pages that have a transcript (<name>.txt) are left out.
Small: at most the speck filter's default area at that resolution. For each
folder it prints the small components, the share the stages lose (less than
half of a component's pixels ink), and quartiles of: a small component's
mean contrast (B - I, B the stages' background surface) over the mean of the
large components' pixels; its peak contrast over the large components'
median peak; its area over the page's stroke width squared (tovri.measure);
its area in pixels. Then the large components' mean contrast and the stroke
width, each the median over the pages. With --each, first a line a page:
its small components, those lost, the large ones' contrast, the stroke width.
"""
import argparse
import glob
import os

import numpy as np
import tovri
from PIL import Image
from scipy import ndimage

EIGHT = np.ones((3, 3), int)


def resolution(image):
    dpi = image.info.get("dpi")
    if dpi and 100 <= float(dpi[0]) <= 4800:
        return float(dpi[0])
    return 300.0


def page_marks(path):
    image = Image.open(path)
    dpi = resolution(image)
    page = np.asarray(image.convert("L"))
    truth = np.asarray(Image.open(path[:-4] + "_gt.png").convert("L")) == 0
    _, background, result = tovri.binarize(page, dpi=dpi, despeckle=None)
    # the batch default's area ("0.35mm2"), made pixels at this resolution
    mm2 = float(str(tovri.BATCH["despeckle"][0])[: -len("mm2")])
    area = int(round(mm2 * (dpi / 25.4) ** 2))
    labels, count = ndimage.label(truth, EIGHT)
    index = np.arange(1, count + 1)
    sizes = ndimage.sum(np.ones_like(labels), labels, index)
    contrast = background.astype(float) - page
    mean = ndimage.mean(contrast, labels, index)
    peak = ndimage.maximum(contrast, labels, index)
    kept = 2 * ndimage.sum(result == 0, labels, index) >= sizes
    large = sizes > area
    small = ~large
    if not large.any():
        return None
    large_mean = contrast[large[np.maximum(labels - 1, 0)] & (labels > 0)].mean()
    stroke = tovri.measure(page, result, dpi=dpi).stroke_width
    return {
        "small": int(small.sum()),
        "lost": int((~kept[small]).sum()),
        "mean": mean[small] / large_mean,
        "peak": peak[small] / np.median(peak[large]),
        "thick": sizes[small] / max(stroke, 1.0) ** 2,
        "area": sizes[small],
        "large_contrast": large_mean,
        "stroke": stroke,
    }


def quartiles(values):
    if len(values) == 0:
        return "-"
    return " / ".join("%.2f" % v for v in np.percentile(values, [25, 50, 75]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--handwritten-only", action="store_true")
    parser.add_argument("--each", action="store_true")
    parser.add_argument("folders", nargs="+", metavar="NAME=DIR")
    args = parser.parse_args()
    for folder in args.folders:
        name, _, where = folder.partition("=")
        pages = [
            p
            for p in sorted(glob.glob(os.path.join(where, "**", "*.png"), recursive=True))
            if not p.endswith("_gt.png")
        ]
        if args.handwritten_only:
            pages = [p for p in pages if not os.path.exists(p[:-4] + ".txt")]
        marks = []
        for page in pages:
            m = page_marks(page)
            if not m:
                continue
            marks.append(m)
            if args.each:
                print(f"  {os.path.relpath(page, where)}: {m['small']} small, {m['lost']} lost, "
                      f"contrast {m['large_contrast']:.0f}, stroke width {m['stroke']:.1f} px")
        small = sum(m["small"] for m in marks)
        lost = sum(m["lost"] for m in marks)
        joined = lambda key: np.concatenate([m[key] for m in marks]) if marks else []
        print(f"{name}: {len(marks)} pages, {small} small true components, "
              f"{lost} lost by the stages ({100 * lost / max(small, 1):.1f} %)")
        print(f"  mean contrast / the large ones' {quartiles(joined('mean'))}")
        print(f"  peak contrast / the large ones' median peak {quartiles(joined('peak'))}")
        print(f"  area / stroke width squared {quartiles(joined('thick'))}")
        print(f"  area, px {quartiles(joined('area'))}")
        print(f"  large components' contrast {np.median([m['large_contrast'] for m in marks]):.1f}, "
              f"stroke width {np.median([m['stroke'] for m in marks]):.1f} px (medians over pages)")


if __name__ == "__main__":
    main()
