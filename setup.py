# The wheel's one extension, tovri/__init__<suffix>, built by the project's own
# CMake (python/CMakeLists.txt) for the Python running this, with the library
# linked in, then its stubs and py.typed beside it. The version is the one
# project() in CMakeLists.txt gives, as everywhere else.
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# setup.cfg puts setuptools' metadata there; a fresh clone has no such folder.
(ROOT / "build-wheel").mkdir(exist_ok=True)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([\d.]+)", text).group(1)


class cmake_build(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", "-DTOVRI_BUILD_TESTS=OFF",
                        "-DTOVRI_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "tovri_python", "-j", jobs],
                       check=True)
        built = build / "python" / "tovri"
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built / Path(target).name, target)
        for name in ("__init__.pyi", "py.typed"):
            shutil.copyfile(built / name, target.parent / name)


setup(
    version=project_version(),
    ext_modules=[Extension("tovri.__init__", sources=[])],
    cmdclass={"build_ext": cmake_build},
    zip_safe=False,
)
