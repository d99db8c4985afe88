"""Shared helpers for whole-program tests: start the built binary, talk to it."""

import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("VIZIDU_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "test", "src", "main", "vizidu"))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def project_version():
    """The version the top-level CMakeLists.txt sets, which the daemon reports."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(vizidu VERSION (\S+)", f.read()).group(1)


VERSION = os.environ.get("VIZIDU_VERSION") or project_version()


# A Python interpreter that any user can run, for clients started as another
# user: the one running the tests may sit in a private home.
PYTHON_FOR_ANY_USER = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

_binary_for_any_user = None


def binary_for_any_user():
    """A copy of BIN in a temporary directory that every user can reach, for a
    daemon run as another user: the checkout, and BIN with it, may sit in a
    private home (a clone under /root). Made once, removed at exit."""
    global _binary_for_any_user
    if _binary_for_any_user is None:
        directory = tempfile.mkdtemp(prefix="vizidu-bin-")
        atexit.register(shutil.rmtree, directory, ignore_errors=True)
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "vizidu")
        shutil.copyfile(BIN, path)
        os.chmod(path, 0o755)
        _binary_for_any_user = path
    return _binary_for_any_user


def run(args, env=None, input=b"", timeout=60, cwd=None):
    """Runs the binary to completion; returns CompletedProcess with bytes."""
    return subprocess.run([BIN] + list(args), input=input, capture_output=True, env=env, timeout=timeout, cwd=cwd)


def base_env(home, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(extra)
    return env


def cgroup2_dir(pid="self"):
    """The cgroup2 directory of process pid, from this process's mount table
    and the process's "0::" line; None where there is none."""
    try:
        with open("/proc/%s/cgroup" % pid) as f:
            group = next((l[3:].rstrip("\n") for l in f if l.startswith("0::")), None)
        with open("/proc/self/mountinfo") as f:
            mounts = [l.split() for l in f]
    except OSError:
        return None
    for m in mounts:
        fstype = m[m.index("-") + 1]
        root, point = m[3], m[4].replace("\\040", " ")
        if fstype != "cgroup2" or group is None:
            continue
        if root == "/":
            return point + (group if group != "/" else "")
        if group == root or group.startswith(root + "/"):
            return point + group[len(root):]
    return None


def run_groups_parent(pid):
    """The parent group of the daemon pid's run groups, or None."""
    base = cgroup2_dir(pid)
    if base is None:
        return None
    names = [n for n in os.listdir(base) if n.startswith("vizidu-%d-" % pid)]
    return os.path.join(base, names[0]) if names else None


def run_groups(parent):
    """The run groups below a daemon's parent group."""
    try:
        return sorted(n for n in os.listdir(parent) if os.path.isdir(os.path.join(parent, n)))
    except FileNotFoundError:
        return []


def remove_run_groups(parent, seconds=20):
    """Kills what is left in a stopped daemon's run groups and removes them and
    the parent, so that no test leaves a group behind."""
    deadline = time.time() + seconds
    for name in run_groups(parent):
        path = os.path.join(parent, name)
        try:
            with open(os.path.join(path, "cgroup.kill"), "w") as f:
                f.write("1")
        except OSError:
            pass
        while time.time() < deadline:
            try:
                os.rmdir(path)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.02)
    try:
        os.rmdir(parent)
    except OSError:
        pass


def _start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def sweep_dead_run_groups():
    """Removes the empty run groups of daemons no longer running (started
    outside Daemon, or killed by a test), as a starting daemon would; groups
    with a process in them are left alone."""
    base = cgroup2_dir()
    if base is None or os.geteuid() != 0:
        return
    for name in os.listdir(base):
        m = re.fullmatch(r"vizidu-(\d+)-(\d+)", name)
        if not m or _start_time(int(m.group(1))) == int(m.group(2)):
            continue
        parent = os.path.join(base, name)
        for group in run_groups(parent):
            try:
                os.rmdir(os.path.join(parent, group))
            except OSError:
                pass
        try:
            os.rmdir(parent)
        except OSError:
            pass


atexit.register(sweep_dead_run_groups)


class Daemon:
    """A `vizidu serve` in its own temporary home, listening on its own socket;
    one started as another user (popen_options "user") runs a copy of the
    binary that user can reach."""

    def __init__(self, tmp, env=None, args=None, socket_path=None, data_dir=None, popen_options=None):
        self.tmp = tmp
        self.socket = socket_path or os.path.join(tmp, "run", "vizidu.sock")
        self.run_groups = None
        self.data_dir = data_dir or os.path.join(tmp, "data")
        self.env = env or base_env(tmp)
        binary = binary_for_any_user() if "user" in (popen_options or {}) else BIN
        cmd = [binary, "serve", "-socket", self.socket, "-data-dir", self.data_dir] + list(args or [])
        self.proc = subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     **(popen_options or {}))
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("daemon exited: %r" % (self.proc.stderr.read(),))
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                # Answered only once start-up is over, run groups made.
                self.call("ping")
                self.run_groups = run_groups_parent(self.proc.pid)
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("daemon did not start listening")

    def connect(self, timeout=120):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(timeout)
        s.connect(self.socket)
        return s

    def raw(self, data, shut=False, timeout=120):
        """Sends raw bytes, returns everything the daemon writes before closing."""
        with self.connect(timeout) as s:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                try:
                    b = s.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks)

    def call(self, method, params=None, id=1, timeout=120, **extra):
        """One request; returns the decoded response object. A socket timeout
        (an OSError) when the answer takes longer than timeout seconds."""
        req = {"id": id, "method": method}
        if params is not None:
            req["params"] = params
        req.update(extra)
        line = self.raw(json.dumps(req).encode() + b"\n", timeout=timeout)
        return json.loads(line)

    def result(self, method, params=None, timeout=120):
        resp = self.call(method, params, timeout=timeout)
        if "error" in resp:
            raise AssertionError("unexpected error: %r" % (resp["error"],))
        return resp["result"]

    def error(self, method, params=None):
        resp = self.call(method, params)
        if "error" not in resp:
            raise AssertionError("expected an error, got %r" % (resp,))
        return resp["error"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
            self.proc.stderr.close()
        if self.run_groups:
            remove_run_groups(self.run_groups)


# Seconds allowed for an answer that should come at once: generous, as such
# answers take milliseconds, yet well below the waits the tests hold open.
PROMPTLY = 20


def alive(pid):
    """A zombie counts as gone: it has died and only waits for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_until(check, seconds=60):
    """Waits until check() is true; false when it did not become so in time."""
    deadline = time.time() + seconds
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_for_file(path, seconds=60):
    """Waits until path exists; false when it did not appear in time."""
    return wait_until(lambda: os.path.exists(path), seconds)


class Background:
    """Runs fn on a thread; join() returns its value or raises its exception."""

    def __init__(self, fn):
        self.value = self.exc = None
        self.thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self.thread.start()

    def _run(self, fn):
        try:
            self.value = fn()
        except BaseException as e:  # handed to join()
            self.exc = e

    def done(self):
        return not self.thread.is_alive()

    def join(self, timeout=120):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("still running after %s seconds" % timeout)
        if self.exc is not None:
            raise self.exc
        return self.value


class VizTest(unittest.TestCase):
    """The base of every whole-program test: the binary (BIN) and the version
    it reports (VERSION); a fresh temporary directory for each test
    (self.tmp, under tmp_prefix); the environment a started binary gets, with
    that directory as HOME (home_env); and daemons started there, each
    stopped by its pid once the test, or for class_daemon the class, is done.
    Cleanups run after tearDown, newest first: daemons stop before their
    directories go."""

    tmp_prefix = "vizidu-test-"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.tmp_prefix)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def home_env(self, **extra):
        return base_env(self.tmp, **extra)

    def start_daemon(self, **options):
        """A daemon in self.tmp (Daemon's options), stopped when the test ends."""
        daemon = Daemon(self.tmp, **options)
        self.addCleanup(daemon.stop)
        return daemon

    @classmethod
    def class_tmp(cls, prefix):
        """A temporary directory shared by the class's tests, removed after the last."""
        tmp = tempfile.mkdtemp(prefix=prefix)
        cls.addClassCleanup(shutil.rmtree, tmp, ignore_errors=True)
        return tmp

    @classmethod
    def class_daemon(cls, tmp, **options):
        """A daemon in tmp for the class's tests, stopped after the last."""
        daemon = Daemon(tmp, **options)
        cls.addClassCleanup(daemon.stop)
        return daemon


class DaemonTest(VizTest):
    """A test case with a fresh temporary directory and one daemon in it."""

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(**self.daemon_options())

    def daemon_options(self):
        return {}
