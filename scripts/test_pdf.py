# The checks of scripts/test-pdf: that book.pdf, which img2pdf made of the
# TIFFs given, has every page in order, that each page's size follows its
# resolution and that each image is its TIFF's G4 data, copied as it is. One
# line for each check; exits 1 if any failed.
#
# Usage: /usr/bin/python3 scripts/test_pdf.py <TIFF>...
# with the TIFFs in the PDF's order, run in the folder where scripts/test-pdf
# left tovri_batch's log.jsonl, book.pdf and pdfimages' images-NNN.ccitt.
import json, re, subprocess, sys

tiffs = sys.argv[1:]
records = [json.loads(line) for line in open("log.jsonl")]
expected = []  # (tiff, page, width, height, dpi x, dpi y), in the PDF's order
for tiff in tiffs:
    for r in sorted((r for r in records if r["output"] == tiff), key=lambda r: r["page"]):
        assert r["status"] == "ok", r
        expected.append((tiff, r["page"], r["width"], r["height"], *r["resolution"]))
failed = 0

def check(ok, what):
    global failed
    print(("  ok: " if ok else "  FAILED: ") + what)
    failed += not ok

def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout

multi = sum(1 for t in tiffs if sum(e[0] == t for e in expected) > 1)
check(multi == 1, f"one multi-page TIFF among the {len(tiffs)} ({multi})")
pages = int(re.search(r"^Pages:\s+(\d+)", run("pdfinfo", "book.pdf"), re.M).group(1))
check(pages == len(expected), f"the PDF has {len(expected)} pages ({pages})")

sizes = re.findall(r"^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts",
                   run("pdfinfo", "-f", "1", "-l", str(pages), "book.pdf"), re.M)
# img2pdf takes the resolution in whole dots per inch: a TIFF holds 300 dpi
# as 299.9994 (11811 dots per metre), the sample page's 72 as 72.009.
def points(pixels, dpi):
    return pixels / round(dpi) * 72

wrong = [(e, s) for e, s in zip(expected, sizes)
         if abs(float(s[0]) - points(e[2], e[4])) > 0.01 or abs(float(s[1]) - points(e[3], e[5])) > 0.01]
dpis = sorted({round(e[4]) for e in expected})
check(len(sizes) == len(expected) and not wrong,
      f"every page's size in points is its pixels / dpi * 72 (at {dpis} dpi){': ' if wrong else ''}{wrong[:3] if wrong else ''}")

listed = [line.split() for line in run("pdfimages", "-list", "book.pdf").splitlines()[2:]]
check(len(listed) == len(expected), f"one image a page ({len(listed)})")
formats = [(int(l[3]), int(l[4]), l[8], int(l[7])) for l in listed]
check(all(f == (e[2], e[3], "ccitt", 1) for f, e in zip(formats, expected)),
      "pdfimages -list: each image of its page's size, encoding ccitt, bpc 1")

copied = 0
for i, e in enumerate(expected):
    payload = open(f"images-{i:03d}.ccitt", "rb").read()
    copied += len(payload) > 0 and payload in open(e[0], "rb").read()
check(copied == len(expected),
      f"each image's G4 data is a byte-for-byte part of its TIFF, not re-encoded ({copied})")
sys.exit(1 if failed else 0)
