"""Whole-program tests of `vizidu stream`: the framed file protocol over pipes."""

import json
import os
import select
import socket
import struct
import subprocess
import time
import unittest

import vz
from vz import BIN, base_env

HELLO, HELLO_OK, OPEN, OPEN_OK, READ, DATA, STAT, STAT_OK = 1, 2, 3, 4, 5, 6, 7, 8
LIST, LIST_OK, CLOSE, CLOSE_OK, ERROR, PING, PONG = 9, 10, 11, 12, 13, 14, 15
MAX_FRAME = 16777224
NODE = "node-a"
ROUTE = {"node": NODE, "environment": "env-a"}


def frame(rid, op, payload=b""):
    if not isinstance(payload, bytes):
        payload = json.dumps(payload).encode()
    return struct.pack(">IQB", len(payload), rid, op) + payload


class Stream:
    """One `vizidu stream` process with its standard input and output piped."""

    def __init__(self, tmp, args=("--node", NODE), output="pipe"):
        """output: "pipe", "socket" or "file", what standard output is."""
        self.output = output
        self.out_read = None  # for "socket" and "file": where the answers are read
        stdout = subprocess.PIPE
        if output == "socket":
            mine, theirs = socket.socketpair()
            stdout, self.out_read = theirs, mine
        elif output == "file":
            stdout = open(os.path.join(tmp, "stream-output"), "wb")
            self.out_read = open(stdout.name, "rb")
        self.proc = subprocess.Popen([BIN, "stream"] + list(args), stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE, env=base_env(tmp), bufsize=0)
        if self.out_read is not None:
            stdout.close()
        self.pending = b""

    def write(self, data, bytewise=False):
        if bytewise:
            for i in range(len(data)):
                self.proc.stdin.write(data[i:i + 1])
        else:
            self.proc.stdin.write(data)

    def send(self, rid, op, payload=b"", bytewise=False):
        self.write(frame(rid, op, payload), bytewise)

    def read_exact(self, n, timeout=60):
        deadline = time.time() + timeout
        source = self.out_read or self.proc.stdout
        fd = source.fileno()
        while len(self.pending) < n:
            left = deadline - time.time()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("no answer within %ss" % timeout)
            chunk = os.read(fd, 1 << 20)
            if not chunk and self.output == "file":
                time.sleep(0.01)  # the answer is not written yet
                continue
            if not chunk:
                raise AssertionError("output ended; stderr: %r" % self.proc.stderr.read())
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_frame(self):
        length, rid, op = struct.unpack(">IQB", self.read_exact(13))
        return rid, op, self.read_exact(length)

    def call(self, rid, op, payload=b""):
        """Sends one request and returns (opcode, decoded answer) for its answer."""
        self.send(rid, op, payload)
        got, answer_op, body = self.read_frame()
        assert got == rid, (got, rid)
        return answer_op, decode(answer_op, body)

    def finish(self, timeout=30):
        """Closes standard input; returns the exit status and standard error."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        err = self.proc.stderr.read()
        status = self.proc.wait(timeout=timeout)
        self.close()
        return status, err.decode()

    def close(self):
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr, self.out_read):
            try:
                if f is not None:
                    f.close()
            except OSError:
                pass

    def ended(self, timeout=30):
        """Waits for the process to end on its own; returns status and standard error."""
        status = self.proc.wait(timeout=timeout)
        err = self.proc.stderr.read().decode()
        self.close()
        return status, err


def read(path):
    with open(path, "rb") as f:
        return f.read()


def decode(op, body):
    if op == DATA:
        n, end = struct.unpack(">IB", body[:5])
        assert body[5:8] == b"\0\0\0" and n == len(body) - 8
        return {"data": body[8:], "end": end}
    return json.loads(body) if body else None


class StreamTest(vz.VizTest):
    tmp_prefix = "vizidu-stream-"

    def setUp(self):
        super().setUp()
        self.streams = []

    def tearDown(self):
        for s in self.streams:
            if s.proc.poll() is None:
                s.proc.kill()
            s.proc.wait(timeout=30)
            s.close()

    def stream(self, args=("--node", NODE), output="pipe"):
        s = Stream(self.tmp, args, output)
        self.streams.append(s)
        return s

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def file(self, name, content, mode=0o644):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(content)
        os.chmod(p, mode)
        return p

    def assertError(self, answer, errno, message):
        op, body = answer
        self.assertEqual(op, ERROR, body)
        self.assertEqual(body, {"errno": errno, "message": message})


class CommandTest(StreamTest):
    def test_node_is_required(self):
        for args in ([], ["--node="], ["-node", ""]):
            with self.subTest(args=args):
                r = subprocess.run([BIN, "stream"] + args, capture_output=True, timeout=30, env=base_env(self.tmp))
                self.assertEqual((r.returncode, r.stderr), (2, b"vizidu stream: --node is required\n"))

    def test_flag_errors_and_help(self):
        r = subprocess.run([BIN, "stream", "--nod", "x"], capture_output=True, timeout=30, env=base_env(self.tmp))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"Usage of stream:", r.stderr)
        self.assertIn(b"expected node name", r.stderr)
        r = subprocess.run([BIN, "stream", "-h"], capture_output=True, timeout=30, env=base_env(self.tmp))
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"-node string", r.stderr)

    def test_session_end_is_reported(self):
        cases = [
            (b"", 0, "vizidu stream: EOF\n"),
            (frame(1, PING), 1, "vizidu stream: EOF\n"),
            (frame(1, PING)[:7], 0, "vizidu stream: unexpected EOF\n"),
            (frame(1, PING) + frame(2, OPEN, {"path": "/x"})[:20], 1, "vizidu stream: unexpected EOF\n"),
        ]
        for data, answers, want in cases:
            with self.subTest(data=data):
                s = self.stream(["--node", NODE, "extra", "words"])  # positional words are ignored
                s.write(data)
                for _ in range(answers):
                    self.assertEqual(s.read_frame(), (1, PONG, b""))
                self.assertEqual(s.finish(), (1, want))

    def test_frame_over_limit_ends_session_before_payload(self):
        s = self.stream()
        s.write(struct.pack(">IQB", MAX_FRAME + 1, 1, PING))  # no payload follows; stdin stays open
        self.assertEqual(s.ended(), (1, "vizidu stream: incoming frame exceeds the configured limit\n"))

    def test_frame_at_limit_is_read(self):
        s = self.stream()
        s.send(5, PING, b"x" * MAX_FRAME)
        self.assertEqual(s.read_frame(), (5, PONG, b""))
        self.assertEqual(s.finish(), (1, "vizidu stream: EOF\n"))


class SessionTest(StreamTest):
    def test_bytewise_frames_and_ping(self):
        s = self.stream()
        s.send(7, PING, b"ignored", bytewise=True)
        self.assertEqual(s.read_frame(), (7, PONG, b""))
        s.send(2**64 - 1, HELLO, {"max_in_flight": 4, "max_frame_bytes": 100}, bytewise=True)
        rid, op, body = s.read_frame()
        self.assertEqual((rid, op), (2**64 - 1, HELLO_OK))
        self.assertEqual(body, b'{"max_frame_bytes":100,"max_in_flight":4,"protocol_version":1}')

    def test_hello(self):
        s = self.stream()
        ok = [
            ({"max_in_flight": 100, "max_frame_bytes": 1048576}, (64, 1048576)),
            ({"max_in_flight": 8.9, "max_frame_bytes": 1e12, "protocol_version": 99}, (8, MAX_FRAME)),
            ({"max_in_flight": 1, "max_frame_bytes": 1}, (1, 1)),
        ]
        for i, (req, (mif, mfb)) in enumerate(ok):
            with self.subTest(req=req):
                self.assertEqual(s.call(i + 1, HELLO, req),
                                 (HELLO_OK, {"max_frame_bytes": mfb, "max_in_flight": mif, "protocol_version": 1}))
        bad = [{"max_in_flight": "64", "max_frame_bytes": 10}, {"max_in_flight": 0, "max_frame_bytes": 10},
               {"max_in_flight": 0.5, "max_frame_bytes": 10}, {"max_frame_bytes": 10},
               {"max_in_flight": 4, "max_frame_bytes": -3}, {"max_in_flight": 1e300, "max_frame_bytes": 10}, None]
        for i, req in enumerate(bad):
            with self.subTest(req=req):
                self.assertError(s.call(10 + i, HELLO, req), "EIO", "invalid HELLO negotiation values")
        op, body = s.call(20, HELLO, b"[1]")
        self.assertEqual((op, body["errno"]), (ERROR, "EIO"))
        # The limit of 1 still holds: two requests at once end the session.
        self.hit_limit(s, 1)

    def test_unsupported_opcodes(self):
        s = self.stream()
        for i, op in enumerate([0, HELLO_OK, DATA, ERROR, PONG, 200, 255]):
            with self.subTest(op=op):
                self.assertError(s.call(i + 1, op, b"{}"), "EIO", "unsupported opcode")

    def blocked_read(self, s, rid=100):
        """Starts a 16 MiB READ whose answer blocks the output while nobody reads it."""
        big = self.file("big", b"z" * (16 << 20))
        op, body = s.call(rid, OPEN, dict(ROUTE, path=big))
        self.assertEqual(op, OPEN_OK, body)
        s.send(rid + 1, READ, {"handle": body["handle"], "offset": 0, "length": 16 << 20})
        # Its header arriving shows the READ holds the output and has given back its slot.
        length, got, op = struct.unpack(">IQB", s.read_exact(13))
        self.assertEqual((got, op), (rid + 1, DATA))

    def hit_limit(self, s, limit):
        self.blocked_read(s)
        for i in range(limit):  # each waits for the output, keeping its slot
            s.send(1000 + i, PING)
        time.sleep(0.3)
        self.assertIsNone(s.proc.poll(), "session ended below the limit")
        s.send(5000, PING)
        self.assertEqual(s.ended(), (1, "vizidu stream: max in flight exceeded\n"))

    def test_default_limit_is_64(self):
        self.hit_limit(self.stream(), 64)

    def test_negotiated_limit(self):
        s = self.stream()
        self.assertEqual(s.call(1, HELLO, {"max_in_flight": 3, "max_frame_bytes": 10})[0], HELLO_OK)
        self.hit_limit(s, 3)

    def test_answers_release_their_slot_first(self):
        # A client at the limit that sends its next request the moment an
        # answer arrives must never be cut off.
        s = self.stream()
        self.assertEqual(s.call(1, HELLO, {"max_in_flight": 1, "max_frame_bytes": 10})[0], HELLO_OK)
        for i in range(500):
            self.assertEqual(s.call(10 + i, PING), (PONG, None))

    def test_pipelined_answers_match_request_ids(self):
        files = {i: self.file("f%d" % i, os.urandom(1000 + i * 777)) for i in range(5)}
        s = self.stream()
        handles = {}
        for i, p in files.items():
            op, body = s.call(100 + i, OPEN, dict(ROUTE, path=p))
            handles[i] = body["handle"]
        rid = 1000
        for rep in range(4):
            expected = {}
            batch = b""
            for chunk in range(5):  # 55 requests in one write, below the limit of 64
                for i, p in files.items():
                    content = read(p)
                    off = (rid * 97) % len(content)
                    batch += frame(rid, READ, {"handle": handles[i], "offset": off, "length": 500})
                    expected[rid] = (DATA, {"data": content[off:off + 500], "end": int(off + 500 >= len(content))})
                    rid += 1
                    st = os.lstat(p)
                    batch += frame(rid, STAT, dict(ROUTE, path=p))
                    expected[rid] = (STAT_OK, {"type": "file", "size": st.st_size, "mtime_ns": st.st_mtime_ns,
                                               "mode": 0o644})
                    rid += 1
                batch += frame(rid, PING)
                expected[rid] = (PONG, None)
                rid += 1
            s.write(batch)
            got = {}
            while len(got) < len(expected):
                r, op, body = s.read_frame()
                self.assertNotIn(r, got)
                got[r] = (op, decode(op, body))
            self.assertEqual(got, expected)


class FileOpsTest(StreamTest):
    def test_open_read_close(self):
        p = self.file("ten", b"0123456789")
        s = self.stream()
        op, body = s.call(1, OPEN, dict(ROUTE, path=p))
        self.assertEqual((op, body), (OPEN_OK, {"handle": 1, "size": 10, "mtime_ns": os.stat(p).st_mtime_ns,
                                                "mode": 420}))
        cases = [
            ({"offset": 4, "length": 100}, (DATA, {"data": b"456789", "end": 1})),
            ({"offset": 0, "length": 4}, (DATA, {"data": b"0123", "end": 0})),
            ({"offset": 6, "length": 4}, (DATA, {"data": b"6789", "end": 1})),
            ({"offset": 0, "length": 16777216}, (DATA, {"data": b"0123456789", "end": 1})),
            ({"offset": 2.7, "length": 1.9}, (DATA, {"data": b"2", "end": 0})),
            ({"handle": 1.5, "offset": 9, "length": 1}, (DATA, {"data": b"9", "end": 1})),
            ({"offset": 10, "length": 1}, (ERROR, {"errno": "EIO", "message": "EOF"})),
            ({"offset": 1e300, "length": 1}, (ERROR, {"errno": "EIO", "message": "read offset must be a non-negative integer"})),
            ({"offset": -1, "length": 1}, (ERROR, {"errno": "EIO", "message": "read offset must be a non-negative integer"})),
            ({"offset": 0}, (ERROR, {"errno": "EIO", "message": "read length must be an integer between 1 and 16777216"})),
            ({"offset": 0, "length": 0.9}, (ERROR, {"errno": "EIO", "message": "read length must be an integer between 1 and 16777216"})),
            ({"offset": 0, "length": 16777217}, (ERROR, {"errno": "EIO", "message": "read length must be an integer between 1 and 16777216"})),
            ({"handle": "1", "length": 0}, (ERROR, {"errno": "ESTALE", "message": "unknown handle"})),
            ({"handle": 2, "offset": 0, "length": 1}, (ERROR, {"errno": "ESTALE", "message": "unknown handle"})),
            ({"handle": -1, "offset": 0, "length": 1}, (ERROR, {"errno": "ESTALE", "message": "unknown handle"})),
        ]
        for i, (req, want) in enumerate(cases):
            with self.subTest(req=req):
                self.assertEqual(s.call(10 + i, READ, dict({"handle": 1}, **req)), want)
        self.assertEqual(s.call(2, CLOSE, {"handle": 1}), (CLOSE_OK, {"handle": 1}))
        self.assertError(s.call(3, CLOSE, {"handle": 1}), "ESTALE", "unknown handle")
        self.assertError(s.call(4, READ, {"handle": 1, "offset": 0, "length": 1}), "ESTALE", "unknown handle")
        empty = self.file("empty", b"")
        self.assertEqual(s.call(5, OPEN, dict(ROUTE, path=empty))[1]["handle"], 2)
        self.assertError(s.call(6, READ, {"handle": 2, "offset": 0, "length": 1}), "EIO", "EOF")

    def test_data_reaches_every_kind_of_output(self):
        content = os.urandom((3 << 20) + 12345)
        p = self.file("data", content)
        for output in ("pipe", "socket", "file"):
            with self.subTest(output=output):
                s = self.stream(output=output)
                self.assertEqual(s.call(1, OPEN, dict(ROUTE, path=p))[0], OPEN_OK)
                for rid, (off, length) in enumerate([(0, 16 << 20), (5, 1 << 20), (4095, 2 << 20), (len(content) - 1, 9)]):
                    self.assertEqual(s.call(10 + rid, READ, {"handle": 1, "offset": off, "length": length}),
                                     (DATA, {"data": content[off:off + length], "end": int(off + length >= len(content))}))
                self.assertEqual(s.finish(), (1, "vizidu stream: EOF\n"))

    def test_handle_numbers_are_never_reused(self):
        p = self.file("f", b"x")
        s = self.stream()
        opened = lambda rid: s.call(rid, OPEN, dict(ROUTE, path=p))[1].get("handle")
        self.assertEqual([opened(1), opened(2)], [1, 2])
        self.assertEqual(s.call(3, OPEN, dict(ROUTE, path=self.path("missing")))[0], ERROR)
        self.assertEqual(opened(4), 3)
        self.assertEqual(s.call(5, CLOSE, {"handle": 2}), (CLOSE_OK, {"handle": 2}))
        self.assertEqual(opened(6), 4)
        self.assertEqual(s.call(7, READ, {"handle": 3, "offset": 0, "length": 5}), (DATA, {"data": b"x", "end": 1}))

    def test_open_refusals(self):
        d = self.path("dir")
        os.mkdir(d)
        f = self.file("file", b"data")
        fifo = self.path("fifo")
        os.mkfifo(fifo)  # no writer: an open that waited would hang the test
        os.symlink(f, self.path("link"))
        os.symlink(self.path("loop"), self.path("loop"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(self.path("sock"))
        self.addCleanup(sock.close)
        missing = self.path("missing")
        cases = [
            (d, ("EISDIR", "path is a directory")),
            (fifo, ("EACCES", "not a regular file")),
            ("/dev/null", ("EACCES", "not a regular file")),
            (missing, ("ENOENT", "open %s: no such file or directory" % missing)),
            (self.path("loop"), ("ELOOP", "open %s: too many levels of symbolic links" % self.path("loop"))),
            (f + "/x", ("ENOTDIR", "open %s/x: not a directory" % f)),
            (self.path("sock"), ("EIO", "open %s: no such device or address" % self.path("sock"))),
            ("", ("EIO", "path must be a non-empty absolute path")),
            ("relative/x", ("EIO", "path must be a non-empty absolute path")),
            (7, ("EIO", "path must be a non-empty absolute path")),
            (self.tmp + "/a\0b", ("EIO", "path must not contain NUL")),
        ]
        s = self.stream()
        for i, (path, (errno, message)) in enumerate(cases):
            with self.subTest(path=path):
                self.assertError(s.call(i + 1, OPEN, dict(ROUTE, path=path)), errno, message)
        op, body = s.call(50, OPEN, dict(ROUTE, path=self.path("link")))
        self.assertEqual((op, body["handle"], body["size"]), (OPEN_OK, 1, 4))

    def test_route_checks(self):
        f = self.file("f", b"x")
        cases = [
            ({"environment": "e"}, ("EACCES", "permission denied")),
            ({"node": "other", "environment": "e", "path": "relative"}, ("EACCES", "permission denied")),
            ({"node": NODE}, ("EIO", "request requires an explicit environment")),
            ({"node": NODE, "environment": ""}, ("EIO", "request requires an explicit environment")),
            (dict(ROUTE, target="docker", container="c"), ("EIO", "docker target not wired yet")),
            (dict(ROUTE, target="k8s"), ("EIO", "unsupported stream target")),
            (dict(ROUTE, container="c"), ("EIO", "host route requires container=null")),
            (dict(ROUTE, target="host", container="c"), ("EIO", "host route requires container=null")),
        ]
        s = self.stream()
        rid = 1
        for op in (OPEN, STAT, LIST):
            for req, (errno, message) in cases:
                with self.subTest(op=op, req=req):
                    req = dict({"path": f, "paths": [self.tmp]}, **req)
                    self.assertError(s.call(rid, op, req), errno, message)
                    rid += 1
        # Exactly one ERROR for a docker route: the next frame answers the next request.
        s.write(frame(90, STAT, dict(ROUTE, target="docker", path=f)) + frame(91, PING))
        answers = sorted([s.read_frame()[:2], s.read_frame()[:2]])
        self.assertEqual(answers, [(90, ERROR), (91, PONG)])
        for extra in ({"container": None}, {"container": 5}, {"container": ""}, {"target": ""}, {"target": 3}):
            with self.subTest(extra=extra):
                self.assertEqual(s.call(rid, STAT, dict(ROUTE, path=f, **extra))[0], STAT_OK)
                rid += 1

    def test_stat(self):
        d = self.path("d")
        os.mkdir(d)
        os.chmod(d, 0o755)
        os.symlink("target-name", self.path("link"))
        f = self.file("f", b"abc", 0o640)
        s = self.stream()
        st = os.lstat(d)
        self.assertEqual(s.call(1, STAT, dict(ROUTE, path=d)),
                         (STAT_OK, {"type": "directory", "size": st.st_size, "mtime_ns": st.st_mtime_ns,
                                    "mode": (1 << 31) | 0o755}))
        op, body = s.call(2, STAT, dict(ROUTE, path=self.path("link")))
        self.assertEqual((body["type"], body["size"], body["mode"]), ("symlink", 11, (1 << 27) | 0o777))
        self.assertEqual(s.call(3, STAT, dict(ROUTE, path=f))[1]["mode"], 0o640)
        self.assertEqual(s.call(4, STAT, dict(ROUTE, path="/dev/null"))[1]["type"], "other")
        missing = self.path("missing")
        self.assertError(s.call(5, STAT, dict(ROUTE, path=missing)), "ENOENT",
                         "lstat %s: no such file or directory" % missing)

    def test_list(self):
        d = self.path("d")
        os.mkdir(d)
        for name in ("b", "B", "a", "<&>\u2028"):
            self.file(os.path.join("d", name), name.encode())
        os.mkdir(self.path("d", "sub"))
        os.symlink("nowhere", self.path("d", "dangling"))
        empty = self.path("empty")
        os.mkdir(empty)
        s = self.stream()

        def entry(name):
            st = os.lstat(os.path.join(d, name))
            kind = {0o100000: "file", 0o040000: "directory", 0o120000: "symlink"}[st.st_mode & 0o170000]
            mode = st.st_mode & 0o777 | {"file": 0, "directory": 1 << 31, "symlink": 1 << 27}[kind]
            return {"name": name, "type": kind, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "mode": mode}

        s.send(1, LIST, dict(ROUTE, paths=[d + "/", empty]))
        rid, op, body = s.read_frame()
        self.assertEqual((rid, op), (1, LIST_OK))
        self.assertIn(b"\\u003c\\u0026\\u003e\\u2028", body)  # stream control payloads escape these
        names = ["<&>\u2028", "B", "a", "b", "dangling", "sub"]
        self.assertEqual(json.loads(body), {"results": [{"path": d + "/", "entries": [entry(n) for n in names]},
                                                        {"path": empty, "entries": []}]})
        self.assertEqual(s.call(2, LIST, dict(ROUTE, paths=[])), (LIST_OK, {"results": []}))
        f = self.path("d", "a")
        missing = self.path("missing")
        cases = [
            ([d, "relative"], ("EIO", "path must be a non-empty absolute path")),
            ([d, None], ("EIO", "path must be a non-empty absolute path")),
            ([d, missing], ("ENOENT", "open %s: no such file or directory" % missing)),
            ([f], ("ENOTDIR", "open %s: not a directory" % f)),
            ("/tmp", ("EIO", "paths must be a JSON array of path strings")),
            (None, ("EIO", "paths must be a JSON array of path strings")),
        ]
        for i, (paths, (errno, message)) in enumerate(cases):
            with self.subTest(paths=paths):
                self.assertError(s.call(10 + i, LIST, dict(ROUTE, paths=paths)), errno, message)

    def test_list_over_frame_limit_is_refused(self):
        d = self.path("many")
        os.mkdir(d)
        for i in range(60000):  # each entry encodes to about 290 bytes: over 16 MiB in all
            open(os.path.join(d, "%06d" % i + "n" * 200), "w").close()
        s = self.stream()
        self.assertError(s.call(1, LIST, dict(ROUTE, paths=[d])), "EIO", "outgoing frame exceeds the configured limit")
        self.assertEqual(s.call(2, PING), (PONG, None))

    def test_bad_control_payloads(self):
        s = self.stream()
        payloads = [b"[1]", b'"s"', b"{", b"{}x", b"[" * 100000, b"\xff\xfe", b"1e999"]
        rid = 1
        for op in (HELLO, OPEN, READ, STAT, LIST, CLOSE):
            for payload in payloads:
                with self.subTest(op=op, payload=payload[:10]):
                    answer_op, body = s.call(rid, op, payload)
                    self.assertEqual((answer_op, body["errno"]), (ERROR, "EIO"))
                    self.assertTrue(body["message"])
                    rid += 1
        self.assertEqual(s.call(rid, PING), (PONG, None))

    def test_close_while_reading(self):
        # A CLOSE racing a READ of the same handle must never let the READ
        # see another file that took over the descriptor number.
        first = os.urandom(4 << 20)
        a = self.file("a", first)
        b = self.file("b", b"B" * (4 << 20))
        s = self.stream()
        handle = s.call(1, OPEN, dict(ROUTE, path=a))[1]["handle"]
        rid = 10
        for _ in range(40):
            s.write(frame(rid, READ, {"handle": handle, "offset": 0, "length": 4 << 20}) +
                    frame(rid + 1, CLOSE, {"handle": handle}) + frame(rid + 2, OPEN, dict(ROUTE, path=b)))
            got = {}
            for _ in range(3):
                r, op, body = s.read_frame()
                got[r] = (op, decode(op, body))
            self.assertIn(got[rid], [(DATA, {"data": first, "end": 1}),
                                     (ERROR, {"errno": "ESTALE", "message": "unknown handle"})])
            self.assertEqual(got[rid + 1], (CLOSE_OK, {"handle": handle}))
            self.assertEqual(s.call(rid + 3, CLOSE, {"handle": got[rid + 2][1]["handle"]})[0], CLOSE_OK)
            handle = s.call(rid + 4, OPEN, dict(ROUTE, path=a))[1]["handle"]
            rid += 5


if __name__ == "__main__":
    unittest.main()
