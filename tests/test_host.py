"""host.stat, host.list, host.read and the capability-guarded host mutations,
through the real daemon, on real files."""

import base64
import hashlib
import itertools
import os
import re
import resource
import shutil
import stat
import subprocess
import threading
import unittest

import vz

ROFS = {"type": "OSError", "message": "read-only file system"}
LOOP = {"type": "OSError", "message": "too many levels of symbolic links"}
NOT_HOST = {"type": "Error", "message": "host file RPC only supports host environments"}
DOCKER = {"_runtime": {"type": "docker", "container": "c1"}}

_names = itertools.count()


def b64(data):
    return base64.b64encode(data).decode()


def enoent(op, path):
    return {"type": "OSError", "errno": "ENOENT", "message": "%s %s: no such file or directory" % (op, path)}


class HostTest(vz.DaemonTest):
    def setUp(self):
        super().setUp()
        self.prefixes = []

    def tearDown(self):
        for p in self.prefixes:
            if os.path.islink(p):
                os.unlink(p)
            else:
                shutil.rmtree(p, ignore_errors=True)
        super().tearDown()

    def new_prefix(self):
        """A unique prefix name under /tmp, removed after the test."""
        p = "/tmp/zelvo-vfs-write-poc-vzt%d-%d" % (os.getpid(), next(_names))
        self.prefixes.append(p)
        return p

    def file(self, name, data=b""):
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assertError(self, method, params, want):
        self.assertEqual(self.daemon.error(method, params), want, (method, params))

    def write(self, prefix, rel, data, cap="cap", **extra):
        params = {"write_prefix": prefix, "capability": cap, "path": prefix + "/" + rel, "content_base64": b64(data)}
        params.update(extra)
        return self.daemon.call("host.write_atomic", params)

    def remove(self, prefix, rel, cap="cap"):
        return self.daemon.call("host.remove", {"write_prefix": prefix, "capability": cap, "path": prefix + "/" + rel})

    def rename(self, prefix, src, dst, cap="cap"):
        return self.daemon.call("host.rename", {"write_prefix": prefix, "capability": cap,
                                                "source_path": prefix + "/" + src,
                                                "destination_path": prefix + "/" + dst})

    def assertNoTemporaryFiles(self, prefix):
        for dirpath, dirnames, filenames in os.walk(prefix):
            for n in dirnames + filenames:
                self.assertFalse(n.startswith(".zelvo-vfs-write-"), os.path.join(dirpath, n))


class QueryTest(HostTest):
    def test_runtime_guard_comes_first(self):
        path = self.file("f", b"x")
        for method in ("host.stat", "host.list", "host.read"):
            self.assertError(method, dict(DOCKER, path=path, offset=0, length=1), NOT_HOST)
            self.assertError(method, {"_runtime": "x", "path": path}, {"type": "Error", "message": "runtime must be an object"})
        self.assertEqual(self.daemon.result("host.stat", {"_runtime": {"type": "host"}, "path": path})["size"], 1)

    def test_path_checks(self):
        bad = {"type": "Error", "message": "host file path must be a non-empty NUL-free string"}
        for method in ("host.stat", "host.list", "host.read"):
            for value in ("", "/a\u0000b", 5, None):
                self.assertError(method, {"path": value, "offset": 0, "length": 1}, bad)
            self.assertError(method, {"offset": 0, "length": 1}, bad)
            self.assertError(method, {"path": "relative/x", "offset": 0, "length": 1},
                             {"type": "Error", "message": "host file path must be absolute"})
        missing = os.path.join(self.tmp, "missing")
        self.assertError("host.stat", {"path": missing}, enoent("lstat", missing))
        self.assertError("host.list", {"path": missing}, enoent("lstat", missing))
        self.assertError("host.read", {"path": missing, "offset": 0, "length": 1}, enoent("open", missing))

    def test_stat(self):
        path = self.file("f", b"hello")
        os.chmod(path, 0o644)
        st = os.lstat(path)
        self.assertEqual(self.daemon.result("host.stat", {"path": path}),
                         {"path": path, "type": "file", "size": 5, "mtime_ns": st.st_mtime_ns, "mode": 420})
        d = os.path.join(self.tmp, "d")
        os.mkdir(d, 0o755)
        os.chmod(d, 0o755)
        got = self.daemon.result("host.stat", {"path": d})
        self.assertEqual((got["type"], got["size"], got["mode"]), ("directory", 0, (1 << 31) | 0o755))
        link = os.path.join(self.tmp, "link")
        os.symlink(d, link)
        got = self.daemon.result("host.stat", {"path": link})
        self.assertEqual((got["type"], got["size"]), ("symlink", 0))
        self.assertTrue(got["mode"] & (1 << 27))
        # The path comes back exactly as it was asked for.
        odd = self.tmp + "//d/./"
        self.assertEqual(self.daemon.result("host.stat", {"path": odd})["path"], odd)
        os.mkfifo(os.path.join(self.tmp, "pipe"))
        got = self.daemon.result("host.stat", {"path": os.path.join(self.tmp, "pipe")})
        self.assertEqual((got["type"], got["size"]), ("other", 0))

    def test_mtime_is_exact(self):
        path = self.file("f", b"x")
        ns = 1700000000123456789
        os.utime(path, ns=(ns, ns))
        line = self.daemon.raw(b'{"id":1,"method":"host.stat","params":{"path":"%s"}}\n' % path.encode())
        self.assertIn(b'"mtime_ns":1700000000123456789,', line)

    def test_list(self):
        d = os.path.join(self.tmp, "dir")
        for name in ("b", "A", "a"):
            self.file("dir/" + name, name.encode())
        os.mkdir(os.path.join(d, "sub"))
        asked = self.tmp + "//dir/"
        got = self.daemon.result("host.list", {"path": asked})
        self.assertEqual(got["path"], asked)
        self.assertEqual([e["name"] for e in got["entries"]], ["A", "a", "b", "sub"])
        self.assertEqual([e["path"] for e in got["entries"]], [d + "/A", d + "/a", d + "/b", d + "/sub"])
        self.assertEqual(got["entries"][0]["size"], 1)
        self.assertEqual((got["entries"][3]["type"], got["entries"][3]["size"]), ("directory", 0))
        os.mkdir(os.path.join(self.tmp, "empty"))
        self.assertEqual(self.daemon.result("host.list", {"path": os.path.join(self.tmp, "empty")})["entries"], [])
        link = os.path.join(self.tmp, "dirlink")
        os.symlink(d, link)
        for p in (link, d + "/a"):
            self.assertError("host.list", {"path": p}, {"type": "Error", "message": "host path is not a directory: " + p})

    def test_read(self):
        path = self.file("ten", b"0123456789")
        cases = [
            (4, 100, b"456789", True),
            (0, 10, b"0123456789", True),
            (0, 4, b"0123", False),
            (9, 1, b"9", True),
        ]
        for offset, length, data, eof in cases:
            got = self.daemon.result("host.read", {"path": path, "offset": offset, "length": length})
            self.assertEqual(got, {"path": path, "offset": offset, "length": len(data), "eof": eof,
                                   "content_base64": b64(data)}, (offset, length))
        self.assertEqual(self.daemon.result("host.read", {"path": path, "offset": 5.0, "length": 2.0})["content_base64"], b64(b"56"))
        eof = {"type": "Error", "message": "EOF"}
        self.assertError("host.read", {"path": path, "offset": 10, "length": 1}, eof)
        self.assertError("host.read", {"path": path, "offset": 1 << 40, "length": 1}, eof)
        self.assertError("host.read", {"path": self.file("empty"), "offset": 0, "length": 1}, eof)
        link = os.path.join(self.tmp, "link")
        os.symlink(path, link)
        self.assertEqual(self.daemon.result("host.read", {"path": link, "offset": 0, "length": 3})["content_base64"], b64(b"012"))

    def test_read_where_the_file_system_cannot_position(self):
        path = self.file("ten", b"0123456789")
        fs_magic = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True).stdout.strip()
        if fs_magic != "ef53":
            self.skipTest("needs ext2/3/4, whose files end before 2^44; here the file system is %s" % fs_magic)
        self.assertError("host.read", {"path": path, "offset": 1 << 44, "length": 1},
                         {"type": "OSError", "errno": "EIO", "message": "seek %s: invalid argument" % path})

    def test_read_refusals(self):
        path = self.file("ten", b"0123456789")
        offset = {"type": "Error", "message": "host read offset must be a non-negative integer"}
        length = {"type": "Error", "message": "host read length must be between 1 and 16777216"}
        for value in (2.5, -1, "1", None, True):
            self.assertError("host.read", {"path": path, "offset": value, "length": 1}, offset)
        self.assertError("host.read", {"path": path, "length": 1}, offset)
        for value in (0, 16777217, 1.5, "4", None):
            self.assertError("host.read", {"path": path, "offset": 0, "length": value}, length)
        self.assertError("host.read", {"path": path, "offset": 0}, length)
        pipe = os.path.join(self.tmp, "pipe")
        os.mkfifo(pipe)
        for p in (self.tmp, pipe):
            self.assertError("host.read", {"path": p, "offset": 0, "length": 1},
                             {"type": "Error", "message": "host path is not a regular file: " + p})

    def test_read_largest_range(self):
        data = os.urandom(16777216 + 5)
        path = self.file("big", data)
        got = self.daemon.result("host.read", {"path": path, "offset": 3, "length": 16777216})
        self.assertEqual((got["length"], got["eof"]), (16777216, False))
        self.assertEqual(base64.b64decode(got["content_base64"]), data[3:3 + 16777216])

    def test_read_of_a_file_that_gives_short_reads(self):
        # A read of /proc/kallsyms gives one page or so however much is
        # asked: the answer is that one read, not the range filled.
        path = "/proc/kallsyms"
        with open(path, "rb", buffering=0) as f:
            once = os.pread(f.fileno(), 1 << 20, 0)
            self.assertTrue(os.pread(f.fileno(), 1, len(once)), "the file ended: not a short read")
        for length in (16777216, 1 << 20):
            got = self.daemon.result("host.read", {"path": path, "offset": 0, "length": length})
            self.assertEqual((got["length"], got["eof"]), (len(once), True))  # its size is 0
            self.assertEqual(base64.b64decode(got["content_base64"]), once)


class PrefixTest(HostTest):
    def test_runtime_guard_before_content(self):
        prefix = self.new_prefix()
        self.assertError("host.write_atomic", dict(DOCKER, write_prefix=prefix, capability="c",
                                                   path=prefix + "/x", content_base64=5), NOT_HOST)
        self.assertError("host.remove", dict(DOCKER, write_prefix=prefix, capability="c", path=prefix + "/x"), NOT_HOST)
        self.assertError("host.rename", dict(DOCKER, write_prefix=prefix, capability="c", source_path=prefix + "/x",
                                             destination_path=prefix + "/y"), NOT_HOST)
        self.assertFalse(os.path.exists(prefix))

    def test_content_checks_come_before_the_prefix(self):
        cases = [
            (None, "host write content_base64 must be a string"),
            (5, "host write content_base64 must be a string"),
            ("aGVsbG8", "host write content_base64 is invalid"),
            ("aGVs\nbG8=", "host write content_base64 is not canonical"),
            (b64(b"x" * 16777217), "host write exceeds 16777216 bytes"),
        ]
        for content, message in cases:
            params = {"write_prefix": "/var/tmp/nope", "capability": "c", "path": "/x"}
            if content is not None:
                params["content_base64"] = content
            self.assertError("host.write_atomic", params, {"type": "Error", "message": message})

    def test_prefix_pattern(self):
        fixed = "/tmp/zelvo-vfs-write-poc-"
        for prefix in (fixed + "a" + "b" * 64, "/var/tmp/zelvo-vfs-write-poc-a", fixed + "a/", fixed + "a/b",
                       fixed + ".a", fixed + "-a", fixed):
            self.assertError("host.remove", {"write_prefix": prefix, "capability": "c", "path": prefix + "/x"}, ROFS)
        for label, params in (("write prefix", {"capability": "c"}),
                              ("write prefix", {"write_prefix": "", "capability": "c"}),
                              ("write capability", {"write_prefix": fixed + "a"}),
                              ("write capability", {"write_prefix": fixed + "a", "capability": "a\u0000"})):
            self.assertError("host.remove", params, {"type": "Error", "message": label + " is not a non-empty NUL-free string"})

    def test_longest_name(self):
        prefix = self.new_prefix()
        prefix += "b" * (64 - len(prefix) + len("/tmp/zelvo-vfs-write-poc-"))
        self.prefixes.append(prefix)
        self.assertEqual(self.write(prefix, "f", b"x")["result"]["size"], 1)
        self.assertEqual(self.write(prefix + "b", "f", b"x"), {"id": 1, "error": ROFS})

    def test_first_claim_binds_the_capability(self):
        prefix = self.new_prefix()
        self.assertEqual(self.write(prefix, "f", b"one", cap="X")["result"]["size"], 3)
        st = os.lstat(prefix)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        marker = prefix + "/.zelvo-vfs-capability"
        with open(marker, "rb") as f:
            self.assertEqual(f.read(), hashlib.sha256(b"X").hexdigest().encode() + b"\n")
        self.assertEqual(stat.S_IMODE(os.lstat(marker).st_mode), 0o600)
        self.assertEqual(self.write(prefix, "f", b"two", cap="Y"), {"id": 1, "error": ROFS})
        self.assertEqual(self.remove(prefix, "f", cap="Y"), {"id": 1, "error": ROFS})
        self.assertEqual(self.write(prefix, "f", b"two", cap="X")["result"]["size"], 3)
        os.chmod(marker, 0o644)
        self.assertEqual(self.write(prefix, "f", b"x", cap="X"), {"id": 1, "error": ROFS})
        with open(prefix + "/f", "rb") as f:
            self.assertEqual(f.read(), b"two")

    def test_claim_happens_before_the_path_is_examined(self):
        prefix = self.new_prefix()
        self.assertEqual(self.daemon.error("host.remove", {"write_prefix": prefix, "capability": "X", "path": 5}),
                         {"type": "Error", "message": "host mutation path is not a non-empty NUL-free string"})
        self.assertTrue(os.path.exists(prefix + "/.zelvo-vfs-capability"))

    def test_directories_that_are_never_claimed(self):
        stray = self.new_prefix()
        os.mkdir(stray, 0o700)
        open(stray + "/stray", "wb").close()
        foreign = self.new_prefix()
        os.mkdir(foreign, 0o700)
        os.chown(foreign, 12345, 12345)
        loose = self.new_prefix()
        os.mkdir(loose)
        os.chmod(loose, 0o755)
        linked = self.new_prefix()
        target = os.path.join(self.tmp, "elsewhere")
        os.mkdir(target, 0o700)
        os.symlink(target, linked)
        for prefix in (stray, foreign, loose, linked):
            self.assertEqual(self.write(prefix, "f", b"x"), {"id": 1, "error": ROFS}, prefix)
            self.assertFalse(os.path.lexists(prefix + "/.zelvo-vfs-capability"), prefix)
        self.assertEqual(os.listdir(target), [])

    def test_marker_that_is_a_link(self):
        prefix = self.new_prefix()
        os.mkdir(prefix, 0o700)
        digest = self.file("digest", hashlib.sha256(b"X").hexdigest().encode() + b"\n")
        os.chmod(digest, 0o600)
        os.symlink(digest, prefix + "/.zelvo-vfs-capability")
        self.assertEqual(self.write(prefix, "f", b"x", cap="X"), {"id": 1, "error": ROFS})
        self.assertFalse(os.path.exists(prefix + "/f"))

    def test_path_rules(self):
        prefix = self.new_prefix()
        for path in (prefix, prefix + "/", prefix + "/.zelvo-vfs-capability", prefix + "//a", prefix + "/./a",
                     prefix + "/a/../b", prefix + "/a/", prefix + "x/a", "/tmp/elsewhere/a", "a"):
            self.assertError("host.write_atomic", {"write_prefix": prefix, "capability": "c", "path": path,
                                                   "content_base64": ""}, ROFS)
            self.assertError("host.remove", {"write_prefix": prefix, "capability": "c", "path": path}, ROFS)
            self.assertError("host.rename", {"write_prefix": prefix, "capability": "c", "source_path": path,
                                             "destination_path": prefix + "/ok"}, ROFS)
        # Both ends of a rename lie under the one prefix.
        other = self.new_prefix()
        self.write(prefix, "a", b"x", cap="c")
        self.assertError("host.rename", {"write_prefix": prefix, "capability": "c", "source_path": prefix + "/a",
                                         "destination_path": other + "/a"}, ROFS)
        self.assertFalse(os.path.exists(other))


class MutationTest(HostTest):
    def setUp(self):
        super().setUp()
        self.prefix = self.new_prefix()
        self.assertIn("result", self.write(self.prefix, "seed", b""))
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        with open(self.outside + "/victim", "wb") as f:
            f.write(b"keep me")

    def assertOutsideUntouched(self):
        self.assertEqual(os.listdir(self.outside), ["victim"])
        with open(self.outside + "/victim", "rb") as f:
            self.assertEqual(f.read(), b"keep me")

    def test_write(self):
        p = self.prefix
        got = self.write(p, "a/b/c.txt", b"hello")["result"]
        st = os.lstat(p + "/a/b/c.txt")
        self.assertEqual(got, {"path": p + "/a/b/c.txt", "type": "file", "size": 5, "mtime_ns": st.st_mtime_ns, "atomic": True})
        self.assertEqual([stat.S_IMODE(os.lstat(p + d).st_mode) for d in ("/a", "/a/b")], [0o700, 0o700])
        self.assertEqual(self.write(p, "a/b/c.txt", b"hi")["result"]["size"], 2)
        with open(p + "/a/b/c.txt", "rb") as f:
            self.assertEqual(f.read(), b"hi")
        self.assertEqual(self.write(p, "big", b"\xff" * 16777216)["result"]["size"], 16777216)
        self.assertNoTemporaryFiles(p)

    def test_write_refusals(self):
        p = self.prefix
        os.mkdir(p + "/c.txt")
        os.mkfifo(p + "/pipe")
        os.symlink(self.outside + "/victim", p + "/link")
        os.symlink(self.outside, p + "/away")
        self.write(p, "file", b"x")
        cases = [
            ("c.txt", {"type": "IsADirectoryError", "message": "path is a directory: c.txt"}),
            ("pipe", {"type": "OSError", "errno": "EACCES", "message": "permission denied"}),
            ("link", LOOP),
            ("away/victim", LOOP),
            ("away/new/x", LOOP),
            ("file/x", {"type": "OSError", "errno": "ENOTDIR", "message": "lstat %s/file/x: not a directory" % p}),
            ("file/x/y", {"type": "OSError", "errno": "ENOTDIR", "message": "mkdir %s/file/x: not a directory" % p}),
        ]
        for rel, want in cases:
            self.assertEqual(self.write(p, rel, b"new"), {"id": 1, "error": want}, rel)
        self.assertOutsideUntouched()
        self.assertNoTemporaryFiles(p)

    def test_remove(self):
        p = self.prefix
        self.write(p, "d/f", b"x")
        self.assertEqual(self.remove(p, "d/f"), {"id": 1, "result": {"path": p + "/d/f", "removed": True}})
        self.assertFalse(os.path.exists(p + "/d/f"))
        os.mkfifo(p + "/pipe")
        os.symlink(self.outside + "/victim", p + "/link")
        os.symlink(self.outside, p + "/away")
        cases = [
            ("d/f", enoent("lstat", p + "/d/f")),
            ("missing/f", enoent("lstat", p + "/missing/f")),
            ("d", {"type": "IsADirectoryError", "message": "path is a directory: d"}),
            ("pipe", {"type": "OSError", "errno": "EACCES", "message": "permission denied"}),
            ("link", LOOP),
            ("away/victim", LOOP),
        ]
        for rel, want in cases:
            self.assertEqual(self.remove(p, rel), {"id": 1, "error": want}, rel)
        self.assertOutsideUntouched()

    def test_rename(self):
        p = self.prefix
        self.write(p, "a", b"abc")
        self.write(p, "b", b"old")
        got = self.rename(p, "a", "b")["result"]
        st = os.lstat(p + "/b")
        self.assertEqual(got, {"path": p + "/b", "type": "file", "size": 3, "mtime_ns": st.st_mtime_ns, "atomic": True})
        self.assertFalse(os.path.exists(p + "/a"))
        os.mkdir(p + "/d")
        os.symlink(self.outside, p + "/away")
        self.write(p, "in/f", b"x")
        cases = [
            ("d", "e", {"type": "Error", "message": "path is a directory"}),
            ("b", "d", {"type": "IsADirectoryError", "message": "path is a directory"}),
            ("b", "missing/b", {"type": "Error", "errno": "ENOENT",
                                "message": "rename %s/b %s/missing/b: no such file or directory" % (p, p)}),
            ("nothing", "c", enoent("lstat", p + "/nothing")),
            ("away/victim", "stolen", LOOP),
            ("in/f", "away/planted", LOOP),
            ("in/f", "away/victim", LOOP),
        ]
        for src, dst, want in cases:
            self.assertEqual(self.rename(p, src, dst), {"id": 1, "error": want}, (src, dst))
        self.assertOutsideUntouched()
        # A link is moved as itself.
        os.symlink(self.outside + "/victim", p + "/link")
        got = self.rename(p, "link", "in/moved")["result"]
        self.assertEqual(got["type"], "file")
        self.assertTrue(os.path.islink(p + "/in/moved"))
        self.assertOutsideUntouched()

    def test_reader_never_sees_a_partial_file(self):
        p = self.prefix
        a, b = b"a" * (1 << 20), b"b" * (1 << 20)
        self.write(p, "f", a)
        stop = threading.Event()
        torn = []

        def read():
            while not stop.is_set():
                with open(p + "/f", "rb") as f:
                    data = f.read()
                if data not in (a, b):
                    torn.append(len(data))

        reader = threading.Thread(target=read)
        reader.start()
        try:
            for i in range(40):
                self.assertIn("result", self.write(p, "f", b if i % 2 == 0 else a))
        finally:
            stop.set()
            reader.join()
        self.assertEqual(torn, [])
        self.assertNoTemporaryFiles(p)


class FailedWriteTest(HostTest):
    """A daemon whose files may not grow past 1 MiB: a larger write fails."""

    def daemon_options(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
        # Python ignores SIGXFSZ; keeping that in the daemon turns the signal
        # into a failing write (EFBIG).
        return {"popen_options": {"preexec_fn": limit, "restore_signals": False}}

    def test_failed_write_leaves_target_and_no_temporary_file(self):
        p = self.new_prefix()
        self.assertIn("result", self.write(p, "f", b"old"))
        err = self.write(p, "f", b"x" * (2 << 20))["error"]
        self.assertEqual((err["type"], err["errno"]), ("OSError", "EIO"))
        self.assertRegex(err["message"], "^write %s/\\.zelvo-vfs-write-[0-9a-f]{24}: file too large$" % re.escape(p))
        with open(p + "/f", "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertNoTemporaryFiles(p)


if __name__ == "__main__":
    unittest.main()
