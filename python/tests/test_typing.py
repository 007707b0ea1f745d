# The stubs as mypy reads them from where the module is installed: the docs'
# Python examples check clean, and calls the module refuses are type errors.
import os
import re
import shutil
import site
import subprocess
import sys
from pathlib import Path

import pytest

import tovri

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = re.compile(r"<!-- example -->\n```python\n(.*?)\n```", re.S)

WRONG = """\
import numpy as np
import tovri

page = np.zeros((4, 4), np.uint8)
tovri.binarize(page, region_size=1.5)
tovri.score(page)
rough: int = tovri.binarize(page)[0]
tovri.threshold(page, despeckle=None)
print(tovri.BATCH["window"])
print(tovri.score(page, page).f_measure)
tovri.binarize([[0, 255]])
"""


def run_mypy(tmp_path, files):
    mypy = shutil.which("mypy")
    if not mypy:
        pytest.fail("mypy not found (scripts/install-packages --build installs it)")
    config = tmp_path / "mypy.ini"
    # PIL and scikit-image carry no stubs; tovri must be found with its own.
    config.write_text("[mypy]\nstrict_optional = True\n"
                      "[mypy-PIL.*]\nignore_missing_imports = True\n"
                      "[mypy-skimage.*]\nignore_missing_imports = True\n")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    where = str(Path(tovri.__file__).resolve().parent.parent)
    site_dirs = {str(Path(p).resolve()) for p in site.getsitepackages() + [site.getusersitepackages()]}
    if where not in site_dirs:  # a build folder: named, as an installed package never needs
        env["MYPYPATH"] = where
    return subprocess.run([mypy, "--python-executable", sys.executable, "--config-file",
                           str(config), "--cache-dir", str(tmp_path / "cache"),
                           "--show-error-codes", "--no-error-summary", *map(str, files)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)


def test_the_docs_examples_and_wrong_calls_under_mypy(tmp_path):
    files = []
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for i, code in enumerate(EXAMPLE.findall(page.read_text())):
            files.append(tmp_path / f"{page.stem}_{i}.py")
            files[-1].write_text(code + "\n")
    assert len([f for f in files if f.name.startswith("python_")]) >= 4
    wrong = tmp_path / "wrong.py"
    wrong.write_text(WRONG)
    run = run_mypy(tmp_path, files + [wrong])
    reported = run.stdout.splitlines()
    assert not [line for line in reported if ": error:" in line and
                not line.startswith("wrong.py:")], run.stdout
    lines = sorted({int(line.split(":")[1]) for line in reported if ": error:" in line})
    assert lines == [5, 6, 7, 8, 9, 10, 11], run.stdout + run.stderr


def test_every_function_s_docstring_has_its_sections_and_its_examples_run():
    import doctest
    import inspect

    functions = [f for _, f in inspect.getmembers(tovri, callable) if not isinstance(f, type)]
    assert len(functions) == 9
    for function in functions:
        doc = function.__doc__
        assert doc.startswith(function.__name__ + "("), function.__name__  # the signature
        for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
            assert section in doc, (function.__name__, section)
    result = doctest.testmod(tovri, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0 and result.attempted >= len(functions)
