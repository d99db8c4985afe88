"""The serve subcommand: start-up, the socket server, the message rules and ping."""

import json
import os
import resource
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

import vz

USAGE = b"usage: zelvod <serve|rpc|stream> [options]\n"


class CommandLine(vz.VizTest):
    def test_subcommand_selection(self):
        for args in ([], ["help"], ["Serve"], ["--serve"]):
            with self.subTest(args=args):
                p = vz.run(args, env=vz.base_env(self.tmp))
                self.assertEqual((p.returncode, p.stdout, p.stderr), (2, b"", USAGE))

    def test_undefined_flag_creates_nothing(self):
        data = os.path.join(self.tmp, "data")
        p = vz.run(["serve", "-data-dir", data, "-nope"], env=vz.base_env(self.tmp))
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.startswith(b"flag provided but not defined: -nope\nUsage of serve:\n"), p.stderr)
        self.assertIn(b"  -socket string\n    \tunix socket path (default ", p.stderr)
        self.assertFalse(os.path.exists(data))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, ".local")))

    def test_help_exits_zero(self):
        for flag in ("-h", "--help", "-help"):
            p = vz.run(["serve", flag], env=vz.base_env(self.tmp))
            self.assertEqual(p.returncode, 0)
            self.assertTrue(p.stderr.startswith(b"Usage of serve:\n"))

    def test_inventory_failure(self):
        data = os.path.join(self.tmp, "file")
        open(data, "w").close()
        p = vz.run(["serve", "-data-dir", data, "-socket", os.path.join(self.tmp, "s")], env=vz.base_env(self.tmp))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"vizidu serve: mkdir %s: not a directory\n" % data.encode())
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "s")))

    def test_default_socket_ignores_data_dir_flag(self):
        env = vz.base_env(self.tmp)
        d = vz.Daemon(self.tmp, env=env, socket_path=os.path.join(self.tmp, ".local/share/vizidu/vizidu.sock"),
                      data_dir=os.path.join(self.tmp, "elsewhere"))
        try:
            self.assertTrue(stat.S_ISSOCK(os.stat(d.socket).st_mode))
        finally:
            d.stop()
        # The same with no -socket flag at all: the socket follows HOME only.
        proc = vz.subprocess.Popen([vz.BIN, "serve", "-data-dir", os.path.join(self.tmp, "other")], env=env,
                                   stderr=vz.subprocess.PIPE)
        try:
            sock = os.path.join(self.tmp, ".local/share/vizidu/vizidu.sock")
            for _ in range(1500):
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(sock)
                    break
                except OSError:
                    vz.time.sleep(0.02)
            d2 = object.__new__(vz.Daemon)
            d2.socket = sock
            self.assertTrue(d2.call("ping")["result"]["ok"])
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()


class Socket(vz.VizTest):
    def test_modes_and_second_daemon(self):
        d = vz.Daemon(self.tmp)
        try:
            self.assertEqual(stat.S_IMODE(os.stat(d.socket).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(d.socket)).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(d.data_dir).st_mode), 0o755)
            p = vz.run(["serve", "-socket", d.socket, "-data-dir", d.data_dir], env=d.env)
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr, b"vizidu serve: daemon already running at %s\n" % d.socket.encode())
            self.assertTrue(d.call("ping")["result"]["ok"])
        finally:
            d.stop()
        # The killed daemon left its socket behind; the next start clears it.
        self.assertTrue(os.path.exists(d.socket))
        d = vz.Daemon(self.tmp)
        try:
            self.assertTrue(d.call("ping")["result"]["ok"])
        finally:
            d.stop()

    def test_socket_directly_under_root(self):
        path = "/vizidu-test-%d.sock" % os.getpid()
        d = vz.Daemon(self.tmp, socket_path=path)
        try:
            self.assertTrue(d.call("ping")["result"]["ok"])
        finally:
            d.stop()
            os.unlink(path)

    def test_non_socket_at_path_is_never_removed(self):
        path = os.path.join(self.tmp, "not-a-socket")
        with open(path, "w") as f:
            f.write("precious")
        p = vz.run(["serve", "-socket", path, "-data-dir", os.path.join(self.tmp, "d")], env=vz.base_env(self.tmp))
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"not a socket", p.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "precious")


def small_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))


class DeepValues(vz.DaemonTest):
    """Values nested as deep as the reader allows come back whole, on a 1 MiB stack limit."""

    def daemon_options(self):
        return {"popen_options": {"preexec_fn": small_stack}}

    def test_deep_ids_echo_exactly(self):
        n = 9999  # one level below the cap: the request object is the first
        arrays = b"[" * n + b"-0" + b"]" * n
        mixed = b'[{"a":' * (n // 2) + b"1.5" + b"}]" * (n // 2)
        for deep in (arrays, mixed):
            got = self.daemon.raw(b'{"id":%s,"method":"ping"}\n' % deep)
            self.assertTrue(got.startswith(b'{"id":' + deep + b',"result":{'), got[:200])
            got = self.daemon.raw(b'{"id":%s,"method":"nope"}\n' % deep)
            self.assertEqual(got, b'{"error":{"message":"unknown RPC method: nope","type":"Error"},"id":%s}\n' % deep)
        self.assertTrue(self.daemon.raw(b'{"id":-0,"method":"nope"}\n').endswith(b'"id":-0}\n'))
        # Every event of a stream carries the id.
        lines = self.daemon.raw(b'{"id":%s,"method":"exec.stream","params":{"command":["echo","hi"]}}\n' % arrays).splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(all(line.startswith(b'{"data_base64":"aGkK","event":"stdout","id":' + arrays) or
                            line.startswith(b'{"event":"result","id":' + arrays) for line in lines), lines[0][:100])

    def test_deep_env_value(self):
        deep = b"[" * 9995 + b'"v"' + b"]" * 9995  # request, params, _env and env take four levels
        req = b'{"id":1,"method":"env.status","params":{"_env":{"name":"s1","runtime":{"type":"host"},"env":{"X":%s}}}}\n'
        self.assertEqual(json.loads(self.daemon.raw(req % deep))["result"], {"name": "s1", "open": False, "ready": False})
        self.assertEqual(self.daemon.proc.poll(), None)


class Messages(vz.DaemonTest):
    def line(self, data, shut=False):
        return self.daemon.raw(data, shut=shut)

    def test_ping_exact_line(self):
        with open(os.path.join(self.daemon.data_dir, "node-id")) as f:
            node_id = f.read().strip()
        want = b'{"id":7,"result":{"node_id":"%s","ok":true,"version":"%s"}}\n' % (node_id.encode(), vz.VERSION.encode())
        self.assertEqual(self.line(b'{"id":7,"method":"ping","params":{"x":1}}\n'), want)

    def test_request_shapes(self):
        cases = [
            (b"null\n", b'{"error":{"message":"request requires string method and object params","type":"ValueError"},"id":null}\n'),
            (b"{}\n", b'{"error":{"message":"request requires string method and object params","type":"ValueError"},"id":null}\n'),
            (b'{"id":"s","method":5}\n', b'{"error":{"message":"request requires string method and object params","type":"ValueError"},"id":"s"}\n'),
            (b'{"id":{"a":[1]},"method":"Ping"}\n', b'{"error":{"message":"unknown RPC method: Ping","type":"Error"},"id":{"a":[1]}}\n'),
            (b'{"method":"exec.Stream"}\n', b'{"error":{"message":"unknown RPC method: exec.Stream","type":"Error"},"id":null}\n'),
            (b'{"id":1e400,"method":"nope"}\n', None),  # a syntax error: number out of range
            (b'{"id":12345678901234567890,"method":"x<&>"}\n', b'{"error":{"message":"unknown RPC method: x<&>","type":"Error"},"id":12345678901234567000}\n'),
        ]
        for req, want in cases:
            with self.subTest(req=req):
                got = self.line(req)
                if want is None:
                    self.assertEqual(json.loads(got)["error"]["type"], "Error")
                else:
                    self.assertEqual(got, want)
        for params in ("[1]", '"s"', "null"):
            got = json.loads(self.line(b'{"id":2,"method":"ping","params":%s}\n' % params.encode()))
            self.assertTrue(got["result"]["ok"])

    def test_decoding_errors(self):
        for req, typ in ((b"[]\n", "UnmarshalTypeError"), (b"\n", "Error"), (b"{\n", "Error"), (b"{} x\n", "Error"),
                         (b"\xff\n", "Error")):
            with self.subTest(req=req):
                got = json.loads(self.line(req))
                self.assertEqual(got["id"], None)
                self.assertEqual(got["error"]["type"], typ)
                self.assertNotIn("errno", got["error"])

    def test_invalid_utf8_and_surrogates_in_strings(self):
        got = self.line(b'{"id":"\xff\\ud800","method":"x"}\n')
        self.assertEqual(json.loads(got)["id"], "\ufffd\ufffd")

    def test_no_line_feed_no_answer(self):
        self.assertEqual(self.line(b'{"id":1,"method":"ping"}', shut=True), b"")

    def test_request_limit(self):
        limit = 64 << 20
        head = b'{"id":1,"method":"ping","pad":"'
        tail = b'"}\n'
        exact = head + b"x" * (limit - len(head) - len(tail)) + tail
        self.assertEqual(len(exact), limit)
        self.assertTrue(json.loads(self.line(exact))["result"]["ok"])
        over = head + b"x" * (limit - len(head) - len(tail) + 1) + tail
        self.assertEqual(self.line(over),
                         b'{"error":{"message":"request too large","type":"RequestTooLarge"},"id":null}\n')

    def test_hostile_clients_leave_it_serving(self):
        # Disconnect mid-line, garbage, and hundreds of connections at once.
        with self.daemon.connect() as s:
            s.sendall(b'{"id":1,"meth')
        self.line(b"\x00\x01garbage\xff" * 1000 + b"\n")
        errors = []

        def client():
            try:
                if not self.daemon.call("ping")["result"]["ok"]:
                    errors.append("not ok")
            except Exception as e:  # noqa: BLE001 - collected for the assertion below
                errors.append(repr(e))

        threads = [threading.Thread(target=client) for _ in range(300)]
        held = [self.daemon.connect() for _ in range(200)]  # idle connections hold threads open
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in held:
            s.close()
        self.assertEqual(errors, [])
        self.assertTrue(self.daemon.call("ping")["result"]["ok"])


def few_tasks():
    resource.setrlimit(resource.RLIMIT_NPROC, (40, 40))


class ProcessLimit(vz.VizTest):
    def test_every_request_is_answered(self):
        """With threads and processes scarce, a request the daemon cannot
        take is told so; none is closed without a word."""
        os.chown(self.tmp, 65534, 65534)  # the daemon's home and data directory
        d = self.start_daemon(popen_options={"user": 65534, "group": 65534, "extra_groups": [],
                                             "preexec_fn": few_tasks})
        answers = [None] * 100

        def client(i):
            try:
                answers[i] = d.call("exec", {"command": ["sleep", "2"]}, id=i)
            except Exception as e:  # noqa: BLE001 - an unanswered request, reported below
                answers[i] = repr(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        unanswered = [a for a in answers if not isinstance(a, dict) or ("result" in a) == ("error" in a)]
        self.assertEqual(unanswered, [])
        refused = [a for a in answers if "error" in a and a["id"] is None]
        for a in refused:
            self.assertEqual(a["error"]["type"], "RuntimeError")
            self.assertTrue(a["error"]["message"].startswith("daemon could not take the request: "), a)
        self.assertTrue(0 < len(refused) < 100, len(refused))
        self.assertTrue(d.call("ping")["result"]["ok"])


# A client that sends one line (argv[2]) to the socket argv[1] and writes out
# everything answered until the daemon closes.
CLIENT = r"""
import socket, sys
with socket.socket(socket.AF_UNIX) as s:
    s.settimeout(60)
    s.connect(sys.argv[1])
    s.sendall(sys.argv[2].encode() + b"\n")
    sys.stdout.buffer.write(b"".join(iter(lambda: s.recv(65536), b"")))
"""


def refused(uid):
    return (b'{"error":{"message":"permission denied: uid %d may not use this daemon","type":"RuntimeError"},'
            b'"id":null}\n' % uid)


@unittest.skipUnless(os.geteuid() == 0, "needs root to connect as other users")
class Callers(vz.VizTest):
    """Only root and the daemon's own user are answered, whatever the socket's
    mode lets through; anyone else's request never runs."""

    def open_up(self, daemon):
        for path, mode in ((self.tmp, 0o755), (os.path.dirname(daemon.socket), 0o755), (daemon.socket, 0o666)):
            os.chmod(path, mode)

    def ask_as(self, uid, daemon, marker):
        request = {"id": 1, "method": "exec", "params": {"command": ["touch", marker]}}
        p = subprocess.run([vz.PYTHON_FOR_ANY_USER, "-c", CLIENT, daemon.socket, json.dumps(request)], user=uid,
                           group=uid, extra_groups=[], capture_output=True, timeout=120)
        self.assertEqual(p.stderr, b"")
        return p.stdout

    def test_a_root_daemon_answers_root_only(self):
        d = self.start_daemon()
        self.open_up(d)
        marker = os.path.join(self.tmp, "ran")
        self.assertEqual(self.ask_as(65534, d, marker), refused(65534))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(json.loads(self.ask_as(0, d, marker))["result"]["returncode"], 0)
        self.assertTrue(os.path.exists(marker))

    def test_a_daemon_answers_its_own_user(self):
        os.chown(self.tmp, 65534, 65534)  # the daemon's home and data directory
        d = self.start_daemon(popen_options={"user": 65534, "group": 65534, "extra_groups": [], "cwd": self.tmp})
        self.open_up(d)
        for uid, answered in ((65533, False), (65534, True), (0, True)):
            with self.subTest(uid=uid):
                marker = os.path.join(self.tmp, "ran-%d" % uid)
                out = self.ask_as(uid, d, marker)
                if answered:
                    self.assertEqual(json.loads(out)["result"]["returncode"], 0)
                else:
                    self.assertEqual(out, refused(uid))
                self.assertEqual(os.path.exists(marker), answered)


def sanitized():
    """Whether the binary runs under a sanitizer, whose allocator keeps memory its own way."""
    with open(vz.BIN, "rb") as f:
        data = f.read()
    return b"__tsan_init" in data or b"__asan_init" in data


class Memory(vz.DaemonTest):
    def status(self, field):
        with open("/proc/%d/status" % self.daemon.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) << 10
        raise AssertionError("no %s" % field)

    @unittest.skipIf(sanitized(), "a sanitizer's allocator keeps memory its own way")
    def test_a_burst_goes_back_under_steady_traffic(self):
        d = self.daemon
        d.result("ping")
        idle = self.status("VmRSS")
        # A ping every 100 ms from a process of its own, so nothing here can
        # delay it into a quiet spell.
        pinger = subprocess.Popen([sys.executable, "-c", PINGER, d.socket])
        try:
            line = json.dumps({"id": 1, "method": "ping", "params": {"pad": "x" * (12 << 20)}}).encode() + b"\n"
            burst = [vz.Background(lambda: d.raw(line)) for _ in range(4)]
            for b in burst:
                self.assertIn(b'"ok":true', b.join())
            self.assertGreater(self.status("VmHWM"), idle + (40 << 20))  # the burst did take memory
            deadline = time.time() + 20
            while self.status("VmRSS") > idle + (16 << 20) and time.time() < deadline:
                time.sleep(0.2)
            self.assertLess(self.status("VmRSS"), idle + (16 << 20))
            self.assertIsNone(pinger.poll())  # it kept pinging all along
        finally:
            pinger.kill()
            pinger.wait()


PINGER = """
import socket, sys, time
while True:
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sys.argv[1])
        s.sendall(b'{"method":"ping"}\\n')
        assert s.recv(4096).endswith(b"\\n")
    time.sleep(0.1)
"""

if __name__ == "__main__":
    unittest.main()
