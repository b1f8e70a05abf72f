"""Builds the wheel of norv_ipc: CMake builds the library and the module from this tree, and
both go into the package, the library beside the module (its rpath is $ORIGIN), so the wheel
needs no installed norv_ipc. Run through pip (pip install --no-build-isolation .) or
python3 -m build --no-isolation --wheel; pyproject.toml names the build requirements."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def missing_build_requirements():
    """The build requirements this Python lacks. With --no-build-isolation pip uses the Python's
    own packages; without them setuptools fails with "invalid command 'bdist_wheel'" or a bare
    ImportError, which names neither the package nor the Python it is missing from."""
    missing = []
    try:
        import wheel  # noqa: F401
    except ImportError:
        try:
            import setuptools.command.bdist_wheel  # noqa: F401 (setuptools 70.1 and later)
        except ImportError:
            missing.append("wheel")
    try:
        import pybind11  # noqa: F401
    except ImportError:
        missing.append("pybind11")
    return missing


_missing = missing_build_requirements()
if _missing:
    sys.exit("norv_ipc: the build needs the Python packages %s, which %s does not have.\n"
             "With --no-build-isolation pip builds with that Python's own packages: on Debian,\n"
             "make the virtual environment with Debian's /usr/bin/python3 "
             "(/usr/bin/python3 -m venv --system-site-packages venv)\n"
             "and install python3-wheel and python3-pybind11 (see README.md, \"Python\")."
             % (" and ".join(_missing), sys.executable))


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(norv_ipc VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """The one extension, norv_ipc._norv_ipc, made by CMake's target norv_ipc_python."""

    def build_extension(self, ext):
        import pybind11

        temp = pathlib.Path(self.build_temp).resolve()
        build = temp / "cmake"
        stage = temp / "stage"
        package = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 2, 8)))
        # The staged layout is the wheel's: the module and the library in one directory.
        subprocess.run([
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DNORV_BUILD_TESTS=OFF", "-DNORV_BUILD_EXAMPLES=OFF", "-DNORV_BUILD_BENCH=OFF",
            "-DNORV_IPC_PYTHON=ON",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-Dpybind11_DIR=" + pybind11.get_cmake_dir(),
            "-DNORV_PYTHON_INSTALL_DIR=wheel",
            "-DCMAKE_INSTALL_LIBDIR=wheel/norv_ipc",
        ], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "norv_ipc_python",
                        "-j", jobs], check=True)
        shutil.rmtree(stage, ignore_errors=True)
        for component in ("runtime", "python"):
            subprocess.run(["cmake", "--install", str(build), "--component", component,
                            "--prefix", str(stage)], check=True)
        package.mkdir(parents=True, exist_ok=True)
        staged = stage / "wheel" / "norv_ipc"
        for path in staged.iterdir():
            if path.name.startswith("libnorv_ipc.so"):
                # The name the module asks for (the SONAME link), as one file.
                if path.is_symlink():
                    shutil.copyfile(path.resolve(), package / path.name)
            elif path.suffix == ".so":
                shutil.copyfile(path, package / path.name)


setup(
    version=version(),
    packages=["norv_ipc"],
    package_dir={"": "python"},
    package_data={"norv_ipc": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("norv_ipc._norv_ipc", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    zip_safe=False,
)
