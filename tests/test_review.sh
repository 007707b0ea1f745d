#!/usr/bin/env bash
# --review's pages as a real browser renders them: tovri_batch --review on a
# small collection (a blank page, an all-black page, a clean page and one in
# a subfolder whose name needs escaping), then headless Chromium opens
# index.html from its file and the DOM it renders is checked: a card a page,
# the flags, both thumbnails, the filters (set from a link, as the folder
# table's are), the table per folder. Its screenshot is kept in ARTIFACTS.
#
# Usage: test_review.sh TOVRI_BATCH SAMPLE_PAGE ARTIFACTS
# Exits 77 (skipped) when chromium is not installed.
set -euo pipefail
batch=$1 sample=$2 artifacts=$3

if ! command -v chromium >/dev/null; then
  echo "skipped: chromium is not installed (scripts/install-packages --build installs it)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovri_review.XXXXXX")
chromium_pid=""
cleanup() {
  # Only what this script started: Chromium's process group, by its pid.
  if [ -n "$chromium_pid" ] && kill -0 "$chromium_pid" 2>/dev/null; then
    kill -- "-$chromium_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# PGM pages, written byte by byte: no image tool needed.
pgm() {  # NAME WIDTH HEIGHT BYTE
  { printf 'P5\n%d %d\n255\n' "$2" "$3"; head -c $(($2 * $3)) /dev/zero | tr '\0' "$4"; } >"$1"
}
mkdir -p scans/sub
pgm scans/blank.pgm 600 800 '\377'
pgm scans/black.pgm 600 800 '\000'
cp "$sample" scans/clean.png
odd='scans/sub/a<b>&"x.png'
cp "$sample" "$odd"

# --auto warns of a page it cannot measure: the blank and the black pages.
"$batch" --quiet --auto --review rv out scans 2>batch.err ||
  { cat batch.err; echo "tovri_batch failed"; exit 1; }

# Runs chromium headless on a page with the given options, stopped by its
# pid if it takes over 20 s. As root (CI's containers) it needs --no-sandbox.
browse() {  # URL OPTION...
  local url=$1
  shift
  setsid chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" \
    --hide-scrollbars "$@" "$url" >browser.out 2>browser.err &
  chromium_pid=$!
  for _ in $(seq 200); do
    kill -0 "$chromium_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$chromium_pid" 2>/dev/null; then
    kill -- "-$chromium_pid" 2>/dev/null || true
    echo "chromium took over 20 s on $url"
    exit 1
  fi
  wait "$chromium_pid" || { cat browser.err; echo "chromium failed on $url"; exit 1; }
  chromium_pid=""
}

index="file://$work/rv/index.html"
browse "$index" --dump-dom
cp browser.out all.html
browse "$index#flag=warning" --dump-dom
cp browser.out warning.html
mkdir -p "$artifacts"
browse "$index" --screenshot="$artifacts/review.png" --window-size=1280,900
[ -s "$artifacts/review.png" ] || { echo "no screenshot"; exit 1; }

/usr/bin/python3 - "$work" <<'EOF'
import html.parser, os, sys

work = sys.argv[1]

class Dom(html.parser.HTMLParser):
    """The cards of the sheet, the filters' options and the folder table."""
    def __init__(self):
        super().__init__()
        self.stack, self.cards, self.selects, self.rows, self.tags = [], [], {}, [], set()
        self.where, self.in_table = None, False
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if self.stack and self.stack[-1] == "label": self.tags.add(tag)
        cls = a.get("class", "").split()
        if tag == "div" and a.get("class") == "sheet": self.where = "sheet"
        if tag == "h2" and a.get("id") == "sample": self.where = "sample"
        if tag == "div" and "card" in cls and self.where == "sheet":
            self.cards.append({"flags": a.get("data-flags", "").split(), "folder": a["data-folder"],
                               "style": a.get("style", ""), "imgs": {}, "text": {}, "flag": []})
        if tag == "img" and self.cards and self.where == "sheet":
            self.cards[-1]["imgs"][a.get("class")] = a.get("src")
        if tag == "select": self.select = a["id"]; self.selects[self.select] = []
        if tag == "option": self.selects[self.select].append(a["value"])
        if tag == "table": self.in_table = True
        if tag == "tr": self.rows.append([])
        if tag == "input" and self.cards and self.where == "sheet":
            self.cards[-1]["override"] = a.get("value")
        self.stack.append(cls[0] if cls else tag)
    def handle_endtag(self, tag):
        if tag == "table": self.in_table = False
        if self.stack: self.stack.pop()
    def handle_data(self, data):
        top = self.stack[-1] if self.stack else ""
        if self.cards and self.where == "sheet" and top in ("label", "flag"):
            if top == "flag": self.cards[-1]["flag"].append(data)
            else: self.cards[-1]["text"][top] = data
        if top in ("td", "a") and self.in_table:
            self.rows[-1].append(data)

def parse(name):
    dom = Dom()
    dom.feed(open(os.path.join(work, name), encoding="utf-8").read())
    return dom

def check(ok, what):
    if not ok:
        sys.exit("test_review: " + what)

ODD = '"scans/sub/a<b>&"x.png"'  # labels quote the path as the tool's lines do
dom = parse("all.html")
labels = sorted(c["text"].get("label") for c in dom.cards)
expected = sorted(['"scans/blank.pgm"', '"scans/black.pgm"', '"scans/clean.png"',
                   ODD])
check(labels == expected, "the sheet's cards are %s, not %s" % (labels, expected))
check(not dom.tags, "a name's %s became elements" % dom.tags)
by_label = {c["text"]["label"]: c for c in dom.cards}
for name in ('"scans/blank.pgm"', '"scans/black.pgm"'):
    check("warning" in by_label[name]["flag"], name + " shows no warning flag")
check("blank" in by_label['"scans/blank.pgm"']["flag"], "the blank page is not flagged blank")
clean = by_label['"scans/clean.png"']["flag"]
check("warning" not in clean and "blank" not in clean, "the clean page shows %s" % clean)
flagged = [bool(c["flag"]) for c in dom.cards]
check(flagged == sorted(flagged, reverse=True), "the flagged pages do not come first")
for c in dom.cards:
    for kind in ("thumb", "crop"):
        src = c["imgs"].get(kind)
        check(src and os.path.isfile(os.path.join(work, "rv", src)),
              "%s has no %s image on disk (%s)" % (c["text"]["label"], kind, src))
check(by_label[ODD]["override"] == '"scans/sub/a<b>&""x.png",1,"--q 1.7"',
      "the override row is " + str(by_label[ODD].get("override")))
offered = dom.selects.get("flag-filter") or []
check(offered[:3] == ["", "*", "-"] and "warning" in offered and "blank" in offered,
      "flag filter offers %s" % offered)
check(dom.selects.get("folder-filter") == ["", "scans", "scans/sub"],
      "folder filter offers %s" % dom.selects.get("folder-filter"))
rows = {r[0]: r for r in dom.rows if r}
check(rows.get("scans", [None, None])[1:2] == ["3"] and rows.get("scans/sub", [None, None])[1:2] == ["1"],
      "the folder table is %s" % dom.rows)
# The filter chosen by the link hides the pages without the flag.
shown = [c["text"]["label"] for c in parse("warning.html").cards if "none" not in c["style"]]
check(sorted(shown) == ['"scans/black.pgm"', '"scans/blank.pgm"'],
      "#flag=warning shows %s" % shown)
print("review rendered: %d cards, filters and folder table checked" % len(dom.cards))
EOF
