"""An in-tree build backend: drives the CMake build and packs one abi3 wheel.

It needs nothing beyond the standard library, so `pip wheel --no-build-isolation .`
works without access to a package index.
"""

import base64
import hashlib
import os
import pathlib
import subprocess
import sysconfig
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAME = "quennal"
VERSION = "0.1.0rc1"  # the engine's 0.1.0-rc.1 in the wheel's normalised form
TAG = "cp311-abi3-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    files = {
        module.name: module.read_bytes(),
        f"{NAME}.pyi": (ROOT / "python" / f"{NAME}.pyi").read_bytes(),
    }
    dist_info = f"{NAME}-{VERSION}.dist-info"
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: quennal_build\nRoot-Is-Purelib: false\n"
        f"Tag: {TAG}\n").encode()
    record = [f"{path},sha256={_digest(data)},{len(data)}" for path, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{NAME}-{VERSION}-{TAG}.whl"
    with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return wheel_name


def _build_module():
    build = ROOT / "build-wheel"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True)
    subprocess.run(["cmake", "--build", str(build), "--target", "quennal_module"], check=True)
    return build / "python" / f"{NAME}.abi3.so"


def _metadata():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: A native engine for LLM agent graphs\n"
            "Requires-Python: >=3.11\n"
            "Description-Content-Type: text/markdown\n\n" + readme)


def _digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
