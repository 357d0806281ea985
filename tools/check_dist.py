"""Checks the distributions built from this tree: `python tools/check_dist.py DIST_DIR`
with one wheel and one sdist in DIST_DIR.

The wheel must hold what runs - every extension module listed in
CMakeLists.txt with its stub, the package's Python files, py.typed and the
public C headers (VANTREL_PUBLIC_HEADERS) under vantrel/include/ - and nothing
that only builds (.cpp sources, internal headers). The sdist must hold
everything needed to build and test: the build files, sources, headers,
stubs and tests, and no build output."""

import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cmake_list(pattern):
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(pattern, text, re.DOTALL)
    if not match:
        sys.exit(f"CMakeLists.txt: no match for {pattern!r}")
    return [line.strip() for line in match.group(1).split() if line.strip() and not line.startswith("#")]


def tracked(*paths):
    out = subprocess.run(["git", "ls-files", *paths], cwd=ROOT, capture_output=True, text=True)
    if out.returncode != 0:  # not a git checkout (e.g. an unpacked sdist): the files on disk
        return sorted(str(p.relative_to(ROOT)) for path in paths for p in (ROOT / path).rglob("*")
                      if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".so")
    return out.stdout.split()


def main(dist):
    wheels = sorted(Path(dist).glob("*.whl"))
    sdists = sorted(Path(dist).glob("*.tar.gz"))
    if len(wheels) != 1 or len(sdists) != 1:
        sys.exit(f"expected one wheel and one sdist in {dist}, found {wheels + sdists}")
    modules = cmake_list(r"set\(VANTREL_MODULES(.*?)\)")
    headers = cmake_list(r"set\(VANTREL_PUBLIC_HEADERS(.*?)\)")
    problems = []

    names = [n for n in zipfile.ZipFile(wheels[0]).namelist() if ".dist-info/" not in n]
    print(f"{wheels[0].name}:")
    for name in names:
        print(f"  {name}")
    for entry in modules:
        if not any(re.fullmatch(rf"vantrel/{re.escape(entry)}\.[^/]+\.so", n) for n in names):
            problems.append(f"wheel: no extension module for {entry}")
        if f"vantrel/{entry}.pyi" not in names:
            problems.append(f"wheel: no stub vantrel/{entry}.pyi")
    wanted = {"vantrel/py.typed", "vantrel/_build_info.py", *(f"vantrel/include/vantrel/{h}" for h in headers)}
    wanted |= {p[len("src/"):] for p in tracked("src/vantrel") if p.endswith(".py")}
    problems += [f"wheel: missing {n}" for n in sorted(wanted - set(names))]
    public = {f"vantrel/include/vantrel/{h}" for h in headers}
    for name in names:
        if name.endswith((".cpp", ".hpp", ".h", ".c", ".cc")) and name not in public:
            problems.append(f"wheel: build-only file {name}")
        elif not name.endswith((".py", ".pyi", ".so", "py.typed", ".h")):
            problems.append(f"wheel: unexpected file {name}")

    with tarfile.open(sdists[0]) as archive:
        members = {m.name.split("/", 1)[1] for m in archive.getmembers() if m.isfile() and "/" in m.name}
    print(f"{sdists[0].name}: {len(members)} files")
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "CHANGELOG.md",
              *tracked("src", "native", "tests")}
    problems += [f"sdist: missing {n}" for n in sorted(needed - members)]
    problems += [f"sdist: build output {n}" for n in sorted(members)
                 if n.endswith(".so") or n.startswith("build/") or "__pycache__" in n
                 or n == "src/vantrel/_build_info.py"]
    problems += [f"sdist: leftover {n}" for n in sorted(members) if n.startswith(".milestone")]

    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
