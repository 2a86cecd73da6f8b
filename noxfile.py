"""The project's sessions (`nox -l` lists them, `nox -s NAME` runs one; `scripts/test` runs CI's).

- ``tests-3.X``: pytest against a fresh build and install, on every CPython 3.9 to 3.13 found
  (3.9 and 3.13 are required); each after the first also projects under 3.9's build and
  compares the bits.
- ``cpp``: the C++ tests (GoogleTest via CTest).
- ``sanitize``: the C++ tests and pytest against a build with AddressSanitizer and UBSan.
- ``lint``: ruff, ``mypy --strict`` and clang-format.
- ``docs``: the documentation site (Sphinx, warnings are errors, its examples run).
- ``web``: the scenario explorer (`tessavon serve`) in Debian's chromium, driven by Playwright,
  and its load test.

Interpreters are looked for as ``python3.X`` on PATH and under pyenv's versions (whose shims
answer only with PYENV_VERSION set). Builds use CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the
cores).
"""

from __future__ import annotations

import glob
import hashlib
import os
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, Optional

import nox

ROOT = Path(__file__).resolve().parent
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
BUILD_REQUIRES: List[str] = PYPROJECT["build-system"]["requires"]
SUPPORTED = ["3.9", "3.10", "3.11", "3.12", "3.13"]
OLDEST, NEWEST = SUPPORTED[0], SUPPORTED[-1]
JOBS = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
SANITIZE_BUILD = ROOT / "build" / "sanitize"
CPP_BUILD = ROOT / "build" / "tests"
# What the C++ formatting check covers.
CPP_SOURCES = [
    "include/**/*.hpp",
    "bindings/*.cpp",
    "bindings/*.hpp",
    "tests/cpp/*.cpp",
    "tests/cpp/*.hpp",
    "benchmarks/*.cpp",
]

nox.options.default_venv_backend = "venv"
nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = True
nox.options.sessions = ["lint", "tests", "cpp", "sanitize", "docs", "web"]


def _answers(python: str, version: str) -> bool:
    check = f"import sys; sys.exit(sys.version_info[:2] != {tuple(map(int, version.split('.')))})"
    try:
        return (
            subprocess.run([python, "-c", check], capture_output=True, timeout=60).returncode == 0
        )
    except (OSError, subprocess.SubprocessError):
        return False


def _find_interpreters() -> Dict[str, str]:
    """The supported CPython interpreters found, by version."""
    pyenv_root = os.environ.get("PYENV_ROOT", "")
    if not pyenv_root and shutil.which("pyenv"):
        pyenv_root = subprocess.run(
            ["pyenv", "root"], capture_output=True, text=True
        ).stdout.strip()
    found = {}
    for version in SUPPORTED:
        candidates = [shutil.which(f"python{version}") or ""]
        if pyenv_root:
            # A shim runs whichever version pyenv is set to: take the interpreter itself.
            candidates = [c for c in candidates if not c.startswith(f"{pyenv_root}/shims/")]
            candidates += sorted(
                glob.glob(f"{pyenv_root}/versions/{version}*/bin/python{version}"), reverse=True
            )
        for candidate in candidates:
            if candidate and _answers(candidate, version):
                found[version] = candidate
                break
    return found


def _interpreters_on_path() -> List[str]:
    """Puts links to the interpreters found first on PATH, where nox looks for `python3.X`, and
    returns the versions the tests run on: those found, and the required ones in any case (a
    missing one fails its session)."""
    found = _find_interpreters()
    links = ROOT / ".nox" / "python"
    links.mkdir(parents=True, exist_ok=True)
    for version, path in found.items():
        link = links / f"python{version}"
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(path)
    os.environ["PATH"] = f"{links}{os.pathsep}{os.environ.get('PATH', '')}"
    return [v for v in SUPPORTED if v in found or v in (OLDEST, NEWEST)]


PYTHONS = _interpreters_on_path()


def _source_stamp() -> str:
    """A digest of everything a build is made of: two installs with the same stamp project the
    same code."""
    digest = hashlib.sha256()
    for pattern in [
        "pyproject.toml",
        "CMakeLists.txt",
        "include/**/*",
        "bindings/*",
        "src/tessavon/**/*",
    ]:
        for path in sorted(ROOT.glob(pattern)):
            if path.is_file() and "__pycache__" not in path.parts:
                digest.update(str(path.relative_to(ROOT)).encode() + b"\0" + path.read_bytes())
    return digest.hexdigest()


def _stamp_file(venv: Path) -> Path:
    return venv / "tessavon-source.txt"


def _partner(session: nox.Session) -> Optional[str]:
    """The python of the oldest interpreter's test environment, when it holds a build of this
    very source (made earlier in the same run, as sessions run in order)."""
    if session.python == OLDEST:
        return None
    venv = Path(session.virtualenv.location).parent / f"tests-{OLDEST.replace('.', '-')}"
    stamp = _stamp_file(venv)
    if stamp.exists() and stamp.read_text() == _source_stamp():
        return str(venv / "bin" / "python")
    session.warn(
        f"no build of this source for CPython {OLDEST} (run tests-{OLDEST} first): "
        "the cross-interpreter comparison is skipped"
    )
    return None


def _need_gtest(session: nox.Session) -> None:
    """GoogleTest is not on PyPI: Debian's libgtest-dev, installed when missing."""
    if Path("/usr/include/gtest/gtest.h").exists():
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    session.run(*sudo, "apt-get", "update", "-q", external=True)
    session.run(*sudo, "apt-get", "install", "-y", "-q", "libgtest-dev", external=True)


@nox.session(python=PYTHONS)
def tests(session: nox.Session) -> None:
    """pytest against a fresh build; pass pytest's arguments after `--`."""
    session.env["CMAKE_BUILD_PARALLEL_LEVEL"] = JOBS
    session.install(".[test]")
    _stamp_file(Path(session.virtualenv.location)).write_text(_source_stamp())
    env = {}
    other = _partner(session)
    if other:
        env["TESSAVON_OTHER_PYTHON"] = other
    session.run("pytest", "-p", "no:cacheprovider", *session.posargs, env=env)


def _need_chromium(session: nox.Session) -> str:
    """Playwright's own browser download is not used: Debian's chromium, installed when
    missing."""
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found:
        return found
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    session.run(*sudo, "apt-get", "update", "-q", external=True)
    session.run(*sudo, "apt-get", "install", "-y", "-q", "chromium", external=True)
    return shutil.which("chromium") or "/usr/bin/chromium"


@nox.session(python=NEWEST)
def web(session: nox.Session) -> None:
    """The scenario explorer in a real browser (Playwright driving Debian's chromium), its
    API tests and the 16-client load test; the screenshots land in docs/web/."""
    chromium = _need_chromium(session)
    session.env["CMAKE_BUILD_PARALLEL_LEVEL"] = JOBS
    session.install(".[test,web]", *nox.project.dependency_groups(PYPROJECT, "web"))
    session.run(
        "pytest",
        "-p",
        "no:cacheprovider",
        "-s",
        "tests/test_web.py",
        "tests/test_web_browser.py",
        *session.posargs,
        env={
            "TESSAVON_CHROMIUM": chromium,
            "TESSAVON_BROWSER_TESTS": "1",
            "TESSAVON_SCREENSHOTS": str(ROOT / "docs" / "web"),
        },
    )


@nox.session(python=NEWEST)
def cpp(session: nox.Session) -> None:
    """The C++ tests (GoogleTest via CTest), in a debug build."""
    _need_gtest(session)
    eigen = [r for r in BUILD_REQUIRES if r.startswith("cmeel-eigen")]
    session.install(*nox.project.dependency_groups(PYPROJECT, "cpp"), *eigen)
    session.run(
        "cmake",
        "-S",
        ".",
        "-B",
        str(CPP_BUILD),
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Debug",
        "-DTESSAVON_MODULE=OFF",
        "-DTESSAVON_TESTS=ON",
        f"-DPython_EXECUTABLE={session.bin}/python",
    )
    session.run("cmake", "--build", str(CPP_BUILD), "-j", JOBS)
    session.run("ctest", "--test-dir", str(CPP_BUILD), "--output-on-failure", "-j", JOBS)


@nox.session(python=OLDEST)
def sanitize(session: nox.Session) -> None:
    """The C++ tests and pytest under AddressSanitizer and UBSan: the package is built by pip
    with the sanitizers (and the C++ tests beside it, in build/sanitize), then pytest runs with
    the runtimes preloaded into Python."""
    _need_gtest(session)
    session.env["CMAKE_BUILD_PARALLEL_LEVEL"] = JOBS
    # Built in this environment, so that the build tree stays valid for ctest afterwards.
    session.install(*BUILD_REQUIRES, *nox.project.dependency_groups(PYPROJECT, "cpp"))
    settings = [
        f"build-dir={SANITIZE_BUILD}",
        "cmake.build-type=RelWithDebInfo",
        "cmake.define.TESSAVON_SANITIZE=ON",
        "cmake.define.TESSAVON_TESTS=ON",
    ]
    session.install(
        "--no-build-isolation", *(f"--config-settings={s}" for s in settings), ".[test]"
    )
    session.env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    session.run("ctest", "--test-dir", str(SANITIZE_BUILD), "--output-on-failure", "-j", JOBS)
    runtimes = [
        subprocess.run(
            ["g++", f"-print-file-name={lib}"], capture_output=True, text=True, check=True
        ).stdout.strip()
        for lib in ("libasan.so", "libubsan.so")
    ]
    session.run(
        "pytest",
        "-p",
        "no:cacheprovider",
        *session.posargs,
        env={"LD_PRELOAD": " ".join(runtimes), "ASAN_OPTIONS": "detect_leaks=0"},
    )


# On the oldest: the newest releases of xarray and numpy for it are what mypy is clean against.
@nox.session(python=OLDEST)
def lint(session: nox.Session) -> None:
    """ruff, mypy --strict on the package (against its stubs, without building it) and
    clang-format on the C++ tree."""
    project = PYPROJECT["project"]
    session.install(
        *nox.project.dependency_groups(PYPROJECT, "lint"),
        *project["dependencies"],
        *project["optional-dependencies"]["test"],
    )
    session.run("ruff", "check", ".")
    session.run("ruff", "format", "--check", ".")
    session.run("mypy", "--strict", "src/tessavon")
    sources = sorted(
        {str(p.relative_to(ROOT)) for pattern in CPP_SOURCES for p in ROOT.glob(pattern)}
    )
    session.run("clang-format", "--dry-run", "-Werror", *sources)


@nox.session(python=NEWEST)
def docs(session: nox.Session) -> None:
    """The documentation site in docs/_build/html, warnings as errors; its pages' examples are
    run first."""
    session.env["CMAKE_BUILD_PARALLEL_LEVEL"] = JOBS
    session.install(".[test]", *nox.project.dependency_groups(PYPROJECT, "docs"))
    session.run("pytest", "-p", "no:cacheprovider", "-q", "tests/test_docs.py")
    session.run(
        "sphinx-build",
        "-W",
        "--keep-going",
        "-b",
        "html",
        "docs",
        "docs/_build/html",
        *session.posargs,
    )
