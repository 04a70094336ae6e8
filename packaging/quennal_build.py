"""An in-tree build backend: drives the CMake build, packs one abi3 wheel that
carries its own shared libraries, and packs the source distribution.

It needs nothing beyond the standard library, binutils and patchelf, so
`pip wheel --no-build-isolation .` works without access to a package index.

The wheel holds the package (its Python files, the native module and the
type stubs) and, in `quennal.libs/`, every shared library the module needs that is not in the base set a manylinux
system provides. Each carried library gets a unique name (its content hash)
so it cannot clash with a system copy, and every object finds its neighbours
through an `$ORIGIN` run path. The platform tag is the oldest manylinux level
whose policy admits every versioned symbol the module and its libraries use.
"""

import base64
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = "quennal"
PACKAGE_SOURCES = ROOT / "python" / NAME
MODULE = f"{NAME}/_native.abi3.so"
LIBS = f"{NAME}.libs"
ABI_TAG = "cp311-abi3"
SUMMARY = "A native engine for LLM agent graphs"
REQUIRES_PYTHON = ">=3.11"

# The libraries every manylinux system provides: glibc's own, libgcc_s and
# libstdc++ (within the symbol versions of the table below).
BASE_LIBRARIES = frozenset({
    "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1",
    "libpthread.so.0", "libresolv.so.2", "libutil.so.1", "libgcc_s.so.1", "libstdc++.so.6",
})

# The newest libstdc++ and libgcc_s symbol versions each manylinux level
# admits (its reference distribution's compiler runtime), oldest level first.
RUNTIME_LIMITS = (
    (17, {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}),
    (28, {"GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)}),
    (31, {"GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (7, 0, 0)}),
    (34, {"GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)}),
    (35, {"GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13), "GCC": (12, 0, 0)}),
)

# What the source distribution holds, from the project's root.
SDIST_ENTRIES = ("CMakeLists.txt", "Makefile", "README.md", "pyproject.toml", "bench", "cmake",
                 "docs", "examples", "fuzz", "packaging", "python", "scripts", "src", "tests")


class BuildError(Exception):
    pass


# ---- the hooks pip calls --------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = pathlib.Path(metadata_directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    """Builds the module (in the config setting `build-dir`, default
    build-wheel/) and writes the wheel into wheel_directory."""
    build_dir = pathlib.Path((config_settings or {}).get("build-dir", ROOT / "build-wheel"))
    module = _build_module(build_dir)
    with tempfile.TemporaryDirectory() as staging:
        staging = pathlib.Path(staging)
        vendored = vendor_libraries(module, staging)
        platform = platform_tag([staging / MODULE, *vendored])
        files = {path.relative_to(staging).as_posix(): path.read_bytes()
                 for path in [staging / MODULE, *vendored]}
    files.update({f"{NAME}/{path.name}": path.read_bytes()
                  for path in sorted(PACKAGE_SOURCES.iterdir()) if path.is_file()})
    tag = f"{ABI_TAG}-{platform}"
    dist_info = _dist_info()
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: quennal_build\nRoot-Is-Purelib: false\n"
        f"Tag: {tag}\n").encode()
    record = [f"{path},sha256={_digest(data)},{len(data)}" for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{NAME}-{wheel_version()}-{tag}.whl"
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if path.endswith(".so") or ".so." in path else 0o644) << 16
            wheel.writestr(info, data, zipfile.ZIP_DEFLATED)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """Packs the sources the build needs, with PKG-INFO, as name-version.tar.gz."""
    base = f"{NAME}-{wheel_version()}"
    sdist_name = f"{base}.tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory) / sdist_name, "w:gz",
                      format=tarfile.PAX_FORMAT) as sdist:
        for path in _source_files():
            sdist.add(path, f"{base}/{path.relative_to(ROOT).as_posix()}",
                      recursive=False, filter=_normalised)
        pkg_info = _metadata().encode()
        info = _normalised(tarfile.TarInfo(f"{base}/PKG-INFO"))
        info.size = len(pkg_info)
        sdist.addfile(info, io.BytesIO(pkg_info))
    return sdist_name


# ---- the version ----------------------------------------------------------

def engine_version():
    """The engine's version as CMakeLists.txt states it, e.g. "0.1.0-rc.1"."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    project = re.search(r"^project\(\s*quennal\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    if project is None:
        raise BuildError("CMakeLists.txt states no project version")
    suffix = re.search(r'^set\(\s*QUENNAL_VERSION_SUFFIX\s+"([^"]*)"\s*\)', text, re.MULTILINE)
    return project.group(1) + (suffix.group(1) if suffix else "")


def wheel_version():
    """The engine's version in the normalised form package tools use: 0.1.0rc1."""
    version = engine_version()
    match = re.fullmatch(r"([0-9]+(?:\.[0-9]+)*)(?:-(alpha|a|beta|b|rc)\.?([0-9]+))?", version)
    if match is None:
        raise BuildError(f"engine version {version} has no package form")
    release, label, number = match.groups()
    if label is None:
        return release
    return release + {"alpha": "a", "beta": "b"}.get(label, label) + number


# ---- building and vendoring -----------------------------------------------

def _build_module(build_dir):
    """Configures build_dir on first use (Release), then builds the module."""
    if not (build_dir / "CMakeCache.txt").exists():
        _run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
              "-DCMAKE_BUILD_TYPE=Release"], capture=False)
    _run(["cmake", "--build", str(build_dir), "--target", "quennal_module"], capture=False)
    return build_dir / "python" / MODULE


def vendor_libraries(module, staging):
    """Copies module into staging with every library of its closure outside
    the base set in staging/quennal.libs, renamed and linked by run path.
    Returns the paths of the carried libraries."""
    closure = resolved_closure(module)
    carried = {soname: path for soname, path in closure.items() if soname not in BASE_LIBRARIES}
    renamed = {soname: _unique_name(soname, path) for soname, path in carried.items()}
    (staging / LIBS).mkdir()
    copies = []
    for soname, path in carried.items():
        copy = staging / LIBS / renamed[soname]
        if soname.startswith("libicudata.so"):
            _write_empty_icu_data(path, copy)
        else:
            shutil.copyfile(path, copy)
        copy.chmod(0o755)
        _patchelf(copy, "--set-soname", renamed[soname])
        relink(copy, renamed, "$ORIGIN")
        copies.append(copy)
    (staging / MODULE).parent.mkdir()
    shutil.copyfile(module, staging / MODULE)
    relink(staging / MODULE, renamed, f"$ORIGIN/../{LIBS}")
    return copies


def _write_empty_icu_data(original, copy):
    """Writes at copy a library that exports the data symbol of ICU's data
    library original with an empty table of contents. The engine asks ICU
    only for character properties, which ICU's common library carries
    itself, so the 30 MB of locale data, converters and break rules stay
    out of the wheel; the wheel's test runs the Python tests against it."""
    symbols = _run(["readelf", "--dyn-syms", "--wide", str(original)])
    name = re.search(r"\b(icudt[0-9]+[lbe]?_dat)$", symbols, re.MULTILINE)
    if name is None:
        raise BuildError(f"{original.name} exports no ICU data symbol")
    # The common-data header (size, magic, UDataInfo for "CmnD" 1.0 in
    # little-endian ASCII with 2-byte UChar, padding), then a count of 0.
    source = copy.with_suffix(".c")
    source.write_text(
        '__attribute__((visibility("default"), aligned(16)))\n'
        f"const unsigned char {name.group(1)}[48] = {{\n"
        "  0x20, 0x00, 0xda, 0x27, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,\n"
        "  'C', 'm', 'n', 'D', 1, 0, 0, 0, 0, 0, 0, 0};\n")
    _run([os.environ.get("CC", "cc"), "-shared", "-nostdlib", "-o", str(copy), str(source)],
         capture=False)
    source.unlink()


def resolved_closure(binary):
    """Every library the loader maps for binary, soname -> file, as ldd resolves it."""
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    output = _run(["ldd", str(binary)], env=env)
    closure = {}
    for line in output.splitlines():
        soname, arrow, rest = line.strip().partition(" => ")
        if not arrow:
            continue  # the vDSO and the loader itself
        if rest.startswith("not found"):
            raise BuildError(f"{binary.name} needs {soname}, which the loader cannot find")
        closure[soname] = pathlib.Path(rest.rsplit(" (", 1)[0]).resolve()
    return closure


def _unique_name(soname, path):
    """libcurl.so.4 -> libcurl-1a2b3c4d.so.4, the hash taken from the file."""
    stem, dot, suffix = soname.partition(".so")
    digest = hashlib.sha256(path.read_bytes()).hexdigest()[:8]
    return f"{stem}-{digest}{dot}{suffix}"


def relink(binary, renamed, run_path):
    """Points binary's needed entries at the renamed copies and sets its run
    path, then checks that both took."""
    needed = _run(["patchelf", "--print-needed", str(binary)]).split()
    wanted = [renamed.get(soname, soname) for soname in needed]
    if wanted != needed:
        _patchelf(binary, *[arg for soname in needed if soname in renamed
                            for arg in ("--replace-needed", soname, renamed[soname])])
    _patchelf(binary, "--set-rpath", run_path)
    if (_run(["patchelf", "--print-needed", str(binary)]).split() != wanted
            or _run(["patchelf", "--print-rpath", str(binary)]).strip() != run_path):
        raise BuildError(f"patchelf left {binary.name} with other needed entries or run path")


def _patchelf(binary, *operation):
    # One kind of change per call: patchelf 0.14 garbles a run path set in
    # the same call as replaced needed entries.
    _run(["patchelf", *operation, str(binary)])


# ---- the platform tag -----------------------------------------------------

def platform_tag(binaries):
    """manylinux_2_NN_x86_64 for the oldest level that admits every symbol
    version the binaries need from the base set."""
    level = 17
    for binary in binaries:
        for library, version in needed_versions(binary):
            if library not in BASE_LIBRARIES:
                continue
            level = max(level, _level_for(binary.name, library, version))
    return f"manylinux_2_{level}_x86_64"


def needed_versions(binary):
    """(library, version name) for each symbol version binary needs."""
    output = _run(["readelf", "--version-info", "--wide", str(binary)])
    needs, library = [], None
    for line in output.splitlines():
        if (found := re.search(r"File: (\S+)", line)) is not None:
            library = found.group(1)
        elif (found := re.search(r"Name: (\S+)", line)) is not None and library is not None:
            needs.append((library, found.group(1)))
    return needs


def _level_for(binary, library, version):
    family, _, number = version.partition("_")
    parts = tuple(int(part) for part in number.split(".")) if re.fullmatch(
        r"[0-9]+(\.[0-9]+)*", number) else None
    if family == "GLIBC" and parts is not None and parts[0] == 2:
        return parts[1] if len(parts) > 1 else 0
    if parts is not None:
        for level, limits in RUNTIME_LIMITS:
            if family in limits and parts <= limits[family]:
                return level
    raise BuildError(f"{binary} needs {version} from {library}, which no manylinux policy admits")


# ---- metadata and files ---------------------------------------------------

def _dist_info():
    return f"{NAME}-{wheel_version()}.dist-info"


def _metadata():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {wheel_version()}\n"
            f"Summary: {SUMMARY}\nRequires-Python: {REQUIRES_PYTHON}\n"
            "Description-Content-Type: text/markdown\n\n" + readme)


def _source_files():
    for entry in SDIST_ENTRIES:
        path = ROOT / entry
        candidates = [path] if path.is_file() else sorted(path.rglob("*"))
        for candidate in candidates:
            if candidate.is_file() and "__pycache__" not in candidate.parts:
                yield candidate


def _normalised(info):
    """Owner, group and time fixed, so the archive depends only on the sources."""
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = 0
    return info


def _digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _run(command, env=None, capture=True):
    """Runs command and gives its output; a build step's output goes straight through."""
    result = subprocess.run(command, check=False, env=env, text=True,
                            stdout=subprocess.PIPE if capture else None)
    if result.returncode != 0:
        raise BuildError(f"{' '.join(command)} failed with exit status {result.returncode}")
    return result.stdout
