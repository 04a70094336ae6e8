"""The wheel as a user gets it: built by the in-tree backend from this build's
module, installed with pip into a fresh virtual environment, and run where the
system's copies of the libraries it carries are hidden from the loader (a
mount namespace lays /dev/null over each of them and empties the system's
certificate folders; LD_LIBRARY_PATH is empty).
"""

import os
import pathlib
import re
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "packaging"))
import quennal_build  # noqa: E402

BUILD = pathlib.Path(os.environ["QUENNAL_BUILD_DIR"])
PROBE = pathlib.Path(os.environ["QUENNAL_TLS_PROBE"])
# Left out of every run: the module comes from the wheel, agents talk to the
# mock, certificates come only from what a test names.
UNSET = ("PYTHONPATH", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY", "QUENNAL_USE_OLLAMA",
         "SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
         "ALL_PROXY")
CERTIFICATE_FOLDERS = ("/etc/ssl", "/etc/pki", "/etc/ca-certificates", "/var/lib/ca-certificates")


def setUpModule():
    global WORK, WHEEL, VENV_PYTHON, LIBS, SYSTEM_COPIES
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="quennal-wheel-"))
    unittest.addModuleCleanup(shutil.rmtree, WORK)
    closure = quennal_build.resolved_closure(BUILD / "python" / quennal_build.MODULE)
    SYSTEM_COPIES = sorted({path for soname, path in closure.items()
                            if soname not in quennal_build.BASE_LIBRARIES})
    WHEEL = WORK / quennal_build.build_wheel(str(WORK), {"build-dir": str(BUILD)})
    subprocess.run([sys.executable, "-m", "venv", str(WORK / "venv")], check=True)
    VENV_PYTHON = WORK / "venv" / "bin" / "python"
    subprocess.run([str(VENV_PYTHON), "-m", "pip", "install", "-q", "--no-index", str(WHEEL)],
                   check=True)
    site = pathlib.Path(run_isolated([str(VENV_PYTHON), "-c",
                                      "import sysconfig; print(sysconfig.get_path('platlib'))"]))
    LIBS = site / quennal_build.LIBS


def run_isolated(command, **variables):
    """Runs command with the system copies hidden; gives its stdout, or fails
    the test with its output."""
    hide = [f"mount --bind /dev/null {shlex.quote(str(path))}" for path in SYSTEM_COPIES]
    hide += [f"mount -t tmpfs none {folder}" for folder in CERTIFICATE_FOLDERS
             if os.path.isdir(folder)]
    script = "set -e; " + "; ".join(hide + ['exec "$@"'])
    namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    env = {key: value for key, value in os.environ.items() if key not in UNSET}
    env.update(LD_LIBRARY_PATH="", **variables)
    result = subprocess.run([*namespace, "sh", "-c", script, "sh", *command], env=env,
                            capture_output=True, text=True, timeout=120, cwd=WORK)
    if result.returncode not in (0, 1) or result.stderr.strip():
        raise AssertionError(f"{command[0]} exited {result.returncode}:\n"
                             f"{result.stdout}\n{result.stderr}")
    return result.stdout.strip()


class WheelTest(unittest.TestCase):
    def test_name_says_version_and_the_glibc_it_needs(self):
        match = re.fullmatch(r"quennal-(.+)-cp311-abi3-manylinux_2_(\d+)_x86_64\.whl", WHEEL.name)
        self.assertIsNotNone(match, WHEEL.name)
        self.assertEqual(match.group(1), quennal_build.wheel_version())
        glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        self.assertLessEqual(int(match.group(2)), int(glibc.split(".")[1]))

    def test_every_library_resolves_to_the_wheel_or_the_base_set(self):
        output = run_isolated(["ldd", str(LIBS.parent / quennal_build.MODULE)])
        self.assertNotIn("not found", output)
        carried = 0
        for soname, path in re.findall(r"^\s*(\S+) => (\S+)", output, re.MULTILINE):
            if pathlib.Path(os.path.normpath(path)).parent == LIBS:
                carried += 1
            else:
                self.assertIn(soname, quennal_build.BASE_LIBRARIES, path)
        self.assertEqual(carried, len(SYSTEM_COPIES))

    def test_module_imports_from_the_wheel_and_runs_the_quickstart(self):
        where = run_isolated([str(VENV_PYTHON), "-c",
                              "import quennal; print(quennal._native.__file__)"])
        self.assertEqual(where, str(LIBS.parent / quennal_build.MODULE))
        output = run_isolated([str(VENV_PYTHON), str(SOURCE / "examples" / "quickstart.py")])
        self.assertTrue(output.startswith(f"quennal {quennal_build.engine_version()}\n"), output)

    # Outside the namespace, these two: the interpreter's own zlib and ssl
    # are no business of the wheel's.
    def test_installed_version_is_the_engines(self):
        installed = subprocess.run(
            [str(VENV_PYTHON), "-c", "import importlib.metadata as m; print(m.version('quennal'))"],
            check=True, capture_output=True, text=True).stdout.strip()
        self.assertEqual(installed, quennal_build.wheel_version())

    def test_module_tests_pass_against_the_wheel(self):
        # The wheel's ICU data library is empty: nothing the module does may need it.
        tests = str(SOURCE / "tests" / "python")
        env = {key: value for key, value in os.environ.items() if key not in UNSET}
        env.update(QUENNAL_SOURCE_DIR=str(SOURCE))
        result = subprocess.run([str(VENV_PYTHON), "-m", "unittest", "discover", "-s", tests,
                                 "-t", tests], env=env, capture_output=True, text=True,
                                timeout=600, cwd=WORK)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])


class SdistTest(unittest.TestCase):
    def test_holds_every_tracked_file_and_its_metadata(self):
        tracked = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z"], check=True,
                                 capture_output=True, text=True).stdout.split("\0")
        name = quennal_build.build_sdist(str(WORK))
        base = name.removesuffix(".tar.gz")
        self.assertEqual(base, f"quennal-{quennal_build.wheel_version()}")
        with tarfile.open(WORK / name) as sdist:
            held = set(sdist.getnames())
            pkg_info = sdist.extractfile(f"{base}/PKG-INFO").read().decode()
        missing = {path for path in tracked if path and not path.startswith(".")
                   and f"{base}/{path}" not in held}
        self.assertEqual(missing, set())
        self.assertIn(f"\nVersion: {quennal_build.wheel_version()}\n", pkg_info)


class TlsTest(unittest.TestCase):
    """The engine's HTTPS client, relinked against the wheel's TLS stack,
    talking to a local server whose certificate the test makes."""

    @classmethod
    def setUpClass(cls):
        cls.folder = WORK / "tls"
        cls.folder.mkdir()
        make_certificates(cls.folder)
        cls.probe = cls.folder / "tls_probe"
        shutil.copyfile(PROBE, cls.probe)
        cls.probe.chmod(0o755)
        renamed = {re.sub(r"-[0-9a-f]{8}(?=\.so)", "", path.name): path.name
                   for path in LIBS.iterdir()}
        quennal_build.relink(cls.probe, renamed, str(LIBS))
        cls.server = TlsServer(cls.folder / "server.pem", cls.folder / "server.key")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_certificates_are_verified_against_what_the_settings_name(self):
        how = ("set SSL_CERT_FILE to a CA certificate bundle or SSL_CERT_DIR to a directory of "
               "CA certificates")
        ip_url = f"https://127.0.0.1:{self.server.port}/"
        name_url = f"https://localhost:{self.server.port}/"
        trusted = str(self.folder / "trusted-ca.pem")
        cases = [
            ("trusted bundle file", ip_url, {"SSL_CERT_FILE": trusted}, "status 200"),
            ("trusted hashed directory", ip_url, {"SSL_CERT_DIR": str(self.folder / "certs")},
             "status 200"),
            ("another authority", ip_url, {"SSL_CERT_FILE": str(self.folder / "other-ca.pem")},
             "failed: SSL certificate problem: unable to get local issuer certificate"),
            ("a name the certificate does not hold", name_url, {"SSL_CERT_FILE": trusted},
             "failed: SSL: no alternative certificate subject name matches target host name "
             "'localhost'"),
            ("no certificates anywhere", ip_url, {},
             f"failed: no CA certificate bundle found on this system; {how}"),
        ]
        for what, url, variables, expected in cases:
            with self.subTest(what):
                self.assertEqual(run_isolated([str(self.probe), url], **variables), expected)


def make_certificates(folder):
    """trusted-ca.pem signs server.pem (for IP 127.0.0.1); other-ca.pem signs
    nothing; certs/ holds the trusted authority under its hash name."""
    def openssl(*args):
        return subprocess.run(["openssl", *args], check=True, capture_output=True, text=True,
                              cwd=folder).stdout
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for authority in ("trusted", "other"):
        openssl("req", "-x509", *new_key, "-keyout", f"{authority}-ca.key",
                "-out", f"{authority}-ca.pem", "-days", "2", "-subj", f"/CN={authority} test CA")
    openssl("req", *new_key, "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "trusted-ca.pem",
            "-CAkey", "trusted-ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2",
            "-extfile", "server.ext")
    (folder / "certs").mkdir()
    name = openssl("x509", "-hash", "-noout", "-in", "trusted-ca.pem").strip()
    shutil.copyfile(folder / "trusted-ca.pem", folder / "certs" / f"{name}.0")


class TlsServer:
    """HTTPS on 127.0.0.1: reads one request per connection and answers
    200 with "{}"; a client that refuses the certificate just ends it."""

    def __init__(self, certificate, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.listener.close()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except TimeoutError:
                continue
            connection.settimeout(10)
            try:
                with self.context.wrap_socket(connection, server_side=True) as tls:
                    self._answer(tls)
            except OSError:  # ssl.SSLError included
                connection.close()

    @staticmethod
    def _answer(tls):
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = tls.recv(65536)
            if not chunk:
                return
            received += chunk
        head, _, body = received.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        while length and len(body) < int(length.group(1)):
            body += tls.recv(65536)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")


if __name__ == "__main__":
    unittest.main()
