#!/usr/bin/python3
"""Runs the examples of README.md and docs/*.md as written.

A fenced block tagged sh, python or cpp must follow one of these comments,
on the line right above its opening fence:

  <!-- example -->              run it; it must exit 0
  <!-- example status=N -->     run it; it must exit N
  <!-- example file=NAME -->    not run: written to NAME in the folder of
                                every later example of the same page (a
                                program's source, for the examples that build
                                it); the block may have any tag
  <!-- not run: REASON -->      shown, never run (a cluster, sudo, a site's
                                own paths); the reason is said

Each example runs in a folder of its own, a copy of the demo collection
(scripts/make-demo: scans/, pages/), with the project installed from the
build into a prefix of the scratch folder and that prefix's bin/ on PATH, its
pkg-config file, CMake package, library and Python module found there. An sh
block runs as one `bash -e -o pipefail` script, a python block with
/usr/bin/python3. A comment line `# prints: TEXT` in a block says what its
output holds, and TEXT must be found in it. Untagged blocks (output, file
formats) are text.

Every link between the pages, and to a heading of one, must lead somewhere.

Usage: run_examples.py SOURCE_DIR BUILD_DIR [PAGE.md...]
"""
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*(example(?:\s+[a-z]+=\S+)*|not run:\s*\S.*?)\s*-->$")
FENCE = re.compile(r"^```(\w*)\s*$")
RUNNABLE = {"sh", "python", "cpp"}
PRINTS = re.compile(r"^\s*# prints: (.*)$", re.M)
TIMEOUT = 90


class Example:
    def __init__(self, page, line, language, text, marker):
        self.page, self.line, self.language, self.text = page, line, language, text
        self.not_run = marker.startswith("not run:")
        self.reason = marker[len("not run:"):].strip() if self.not_run else ""
        options = dict(o.split("=", 1) for o in marker.split()[1:]) if not self.not_run else {}
        unknown = set(options) - {"status", "file"}
        if unknown:
            raise ValueError("%s:%d: unknown marker option %s" % (page, line, ", ".join(unknown)))
        self.status = int(options.get("status", "0"))
        self.file = options.get("file")
        self.files = []  # (name, text) of the file blocks written before it

    def where(self):
        return "%s:%d" % (self.page, self.line)


def examples_of(path, name):
    """The page's blocks, and a problem for each runnable block left unmarked."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, problems = [], []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            i += 1
            continue
        start, language = i, fence.group(1)
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        text = "\n".join(lines[start + 1:i]) + "\n"
        i += 1
        marker = MARKER.match(lines[start - 1].strip()) if start > 0 else None
        if marker and "file=" in marker.group(1):
            found.append(Example(name, start + 1, language, text, marker.group(1)))
        elif language in RUNNABLE:
            if marker:
                found.append(Example(name, start + 1, language, text, marker.group(1)))
            else:
                problems.append("%s:%d: a %s block without an example marker"
                                % (name, start + 1, language))
        elif marker:
            problems.append("%s:%d: a marker before a block tagged %r, not sh, python or cpp"
                            % (name, start + 1, language))
    # A file block goes with every later block that runs.
    runs, files = [], []
    for example in found:
        if example.not_run:
            runs.append(example)
        elif example.file:
            files.append((example.file, example.text))
        else:
            example.files = list(files)
            runs.append(example)
    if files and not any(e.files == files for e in runs):
        problems.append("%s: a file block with no example after it" % name)
    return runs, problems


def anchors(path):
    """The anchors of a page's headings, as GitHub makes them."""
    found, fenced = set(), False
    for line in open(path, encoding="utf-8"):
        fenced = fenced != line.startswith("```")
        heading = re.match(r"^#+ (.*)$", line)
        if heading and not fenced:
            found.add(re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-"))
    return found


def broken_links(path, name):
    problems = []
    text = open(path, encoding="utf-8").read()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
            if file_part else path
        if not os.path.exists(linked):
            problems.append("%s: a link to %s, which does not exist" % (name, target))
        elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
            problems.append("%s: a link to %s, a heading it does not have" % (name, target))
    return problems


def run(example, number, scratch, demo, env):
    folder = os.path.join(scratch, "%03d" % number)
    shutil.copytree(demo, folder, symlinks=True)
    for file_name, text in example.files:
        with open(os.path.join(folder, file_name), "w", encoding="utf-8") as out:
            out.write(text)
    if example.language == "sh":
        script, command = "example.sh", ["bash", "-e", "-o", "pipefail", "example.sh"]
    elif example.language == "python":
        script, command = "example.py", ["/usr/bin/python3", "example.py"]
    else:
        return "%s: a cpp block runs only as file=NAME, built by the example after it" % (
            example.where())
    with open(os.path.join(folder, script), "w", encoding="utf-8") as out:
        out.write(example.text)
    try:
        done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired as stopped:
        output, status = stopped.stdout or b"", "not done in %d s" % TIMEOUT
    else:
        output, status = done.stdout, done.returncode
    text = output.decode("utf-8", "replace")
    missing = [p for p in PRINTS.findall(example.text) if p.strip() not in text]
    if status == example.status and not missing:
        shutil.rmtree(folder)
        return None
    shown = "\n".join("  | " + l for l in text.splitlines()[-40:])
    return "%s: status %s, %d expected%s (in %s)\n%s\n  the block:\n%s" % (
        example.where(), status, example.status,
        "".join("; no %r in its output" % m.strip() for m in missing), folder, shown,
        "\n".join("  > " + l for l in example.text.splitlines()))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    pages = sys.argv[3:] or [os.path.join(source, "README.md")] + sorted(
        glob.glob(os.path.join(source, "docs", "*.md")))

    examples, problems = [], []
    for page in pages:
        runs, page_problems = examples_of(page, os.path.relpath(page, source))
        examples += runs
        problems += page_problems + broken_links(page, os.path.relpath(page, source))
    for problem in problems:
        print("FAIL: " + problem)

    scratch = os.path.join(build, "examples")
    shutil.rmtree(scratch, ignore_errors=True)
    prefix, demo = os.path.join(scratch, "prefix"), os.path.join(scratch, "demo")
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(source, "scripts", "make-demo"), demo, build], check=True)
    libdir = next(d for d in (os.path.join(prefix, "lib"), os.path.join(prefix, "lib64"))
                  if glob.glob(os.path.join(d, "libtovri.so*")))

    env = dict(os.environ)
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
    env["LD_LIBRARY_PATH"] = libdir
    env["PKG_CONFIG_PATH"] = os.path.join(libdir, "pkgconfig")
    env["CMAKE_PREFIX_PATH"] = prefix
    env["PYTHONPATH"] = os.path.join(prefix, "lib", "python3", "dist-packages")
    env.pop("DISPLAY", None)

    to_run = [e for e in examples if not e.not_run]
    for example in examples:
        if example.not_run:
            print("not run: %s: %s" % (example.where(), example.reason))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda n_e: run(n_e[1], n_e[0], scratch, demo, env),
                                enumerate(to_run)))
    failures = [r for r in results if r]
    for example, result in zip(to_run, results):
        print("%s: %s" % ("FAIL" if result else "ok", example.where()))
    for failure in failures:
        print("FAIL: " + failure)
    print("%d examples run, %d failed, %d not run; %d unmarked blocks or broken links" % (
        len(to_run), len(failures), len(examples) - len(to_run), len(problems)))
    return 1 if failures or problems else 0


if __name__ == "__main__":
    sys.exit(main())
