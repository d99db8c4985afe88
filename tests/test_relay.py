"""The rpc subcommand: one request relayed to the daemon, its answer copied out."""

import json
import os
import select
import socket
import subprocess
import threading
import time
import unittest

import vz

EMPTY = b'{"error":{"message":"empty request","type":"EmptyRequest"},"id":null}\n'
NO_ANSWER = b'{"error":{"message":"daemon closed the connection without an answer","type":"RuntimeError"},"id":null}\n'


def kill_group(pgid):
    try:
        os.killpg(pgid, 9)
    except ProcessLookupError:
        pass


class FakeDaemon:
    """A socket that answers one connection with a scripted behaviour."""

    def __init__(self, path, behaviour):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(1)
        self.received = b""
        self.thread = threading.Thread(target=self._serve, args=(behaviour,), daemon=True)
        self.thread.start()

    def _serve(self, behaviour):
        conn, _ = self.listener.accept()
        with conn:
            behaviour(self, conn)

    def read_line(self, conn):
        while not self.received.endswith(b"\n"):
            b = conn.recv(65536)
            if not b:
                break
            self.received += b

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()


class Relay(vz.VizTest):
    def setUp(self):
        super().setUp()
        self.sock = os.path.join(self.tmp, "s.sock")
        self.env = self.home_env()

    def relay(self, data, *flags):
        p = vz.run(["rpc", "-socket", self.sock] + list(flags), env=self.env, input=data)
        self.assertEqual(p.stderr, b"")
        return p.returncode, p.stdout

    def relay_running(self, method, first, marker):
        """A relay whose request runs `first`, then sleeps long, in a command
        that has written its pid to marker by the time this returns; the
        command's group is killed when the test ends, as it outlives a killed
        daemon."""
        request = {"id": 5, "method": method,
                   "params": {"command": ["sh", "-c", "%secho $$ > %s.tmp; mv %s.tmp %s; exec sleep 777"
                                          % (first, marker, marker, marker)]}}
        p = subprocess.Popen([vz.BIN, "rpc", "-socket", self.sock], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(json.dumps(request).encode() + b"\n")
        p.stdin.close()
        self.assertTrue(vz.wait_for_file(marker))
        with open(marker) as f:
            self.addCleanup(kill_group, int(f.read()))
        return p

    def test_against_real_daemon(self):
        d = vz.Daemon(self.tmp, socket_path=self.sock)
        try:
            for data in (b'{"id":3,"method":"ping"}\n', b'{"id":3,"method":"ping"}',
                         b'{"id":3,"method":"ping"}\n{"id":4,"method":"nope"}\n'):
                with self.subTest(data=data):
                    code, out = self.relay(data)
                    self.assertEqual(code, 0)
                    self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1)
                    self.assertEqual(json.loads(out)["id"], 3)
                    self.assertTrue(json.loads(out)["result"]["ok"])
            code, out = self.relay(b"\n")
            self.assertEqual((code, json.loads(out)["error"]["type"]), (0, "Error"))
            code, out = self.relay(b"not json\n")
            self.assertEqual((code, json.loads(out)["error"]["type"]), (0, "Error"))
            code, out = self.relay(b'{"id":1,"method":"nope"}\n')
            self.assertEqual((code, out), (0, b'{"error":{"message":"unknown RPC method: nope","type":"Error"},"id":1}\n'))
            # The socket flag's default follows VIZIDU_SOCKET.
            p = vz.run(["rpc"], env=dict(self.env, VIZIDU_SOCKET=self.sock), input=b'{"method":"ping"}\n')
            self.assertEqual((p.returncode, json.loads(p.stdout)["result"]["ok"]), (0, True))
        finally:
            d.stop()
        # The killed daemon's socket is stale now.
        code, out = self.relay(b'{"method":"ping"}\n')
        self.assertEqual(code, 1)
        self.assertEqual(json.loads(out), {"error": {"message": "dial unix %s: connect: connection refused" % self.sock,
                                                     "type": "OSError"}, "id": None})

    def test_no_socket_and_empty_input(self):
        code, out = self.relay(b'{"id":9,"method":"ping"}\n')
        self.assertEqual(code, 1)
        self.assertEqual(out, b'{"error":{"message":"dial unix %s: connect: no such file or directory",'
                              b'"type":"OSError"},"id":null}\n' % self.sock.encode())
        self.assertEqual(self.relay(b""), (2, EMPTY))

    def test_undefined_flag_reads_nothing(self):
        p = vz.run(["rpc", "-nope"], env=self.env, input=b"")
        self.assertEqual(p.returncode, 2)
        self.assertTrue(p.stderr.startswith(b"flag provided but not defined: -nope\nUsage of rpc:\n"))

    def test_answer_limit(self):
        limit = 32 << 20
        for size, want_code in ((limit, 0), (limit + 1, 1)):
            answer = b"x" * (size - 1) + b"\n"

            def behaviour(fake, conn, answer=answer):
                fake.read_line(conn)
                conn.sendall(answer)

            fake = FakeDaemon(self.sock, behaviour)
            code, out = self.relay(b'{"method":"big"}')
            fake.close()
            os.unlink(self.sock)
            self.assertEqual(fake.received, b'{"method":"big"}\n')
            self.assertEqual(code, want_code)
            if want_code == 0:
                self.assertEqual(out, answer)
            else:
                self.assertEqual(out, b'{"error":{"message":"RPC response exceeded the configured byte limit",'
                                      b'"type":"RuntimeError"},"id":null}\n')

    def test_daemon_closing_without_answer(self):
        for request in (b'{"method":"x"}\n', b'{"method":"exec.stream"}\n'):
            with self.subTest(request=request):
                fake = FakeDaemon(self.sock, lambda fake, conn: fake.read_line(conn))
                self.assertEqual(self.relay(request), (1, NO_ANSWER))
                fake.close()
                os.unlink(self.sock)

    def test_daemon_killed_before_it_answers(self):
        """A daemon that dies while it works is a failure for the relay's
        caller, in both modes, never an empty success."""
        for method in ("exec", "exec.stream"):
            with self.subTest(method=method):
                d = vz.Daemon(self.tmp, socket_path=self.sock)
                self.addCleanup(d.stop)
                p = self.relay_running(method, "", os.path.join(self.tmp, method + ".pid"))
                d.stop()
                self.assertEqual(p.wait(30), 1)
                self.assertEqual((p.stdout.read(), p.stderr.read()), (NO_ANSWER, b""))
                p.stdout.close()
                p.stderr.close()
                os.unlink(self.sock)

    def test_daemon_killed_mid_stream_exits_130(self):
        """An event stream that stops before its result is broken, though
        every line the relay saw was whole."""
        d = vz.Daemon(self.tmp, socket_path=self.sock)
        self.addCleanup(d.stop)
        p = self.relay_running("exec.stream", "echo one; ", os.path.join(self.tmp, "pid"))
        self.assertEqual(json.loads(p.stdout.readline())["event"], "stdout")
        d.stop()
        self.assertEqual(p.wait(30), 130)
        self.assertEqual((p.stdout.read(), p.stderr.read()), (b"", b""))
        p.stdout.close()
        p.stderr.close()

    def test_stream_lines_arrive_as_sent(self):
        release = threading.Event()

        def behaviour(fake, conn):
            fake.read_line(conn)
            conn.sendall(b'{"event":"stdout","seq":1}\n')
            release.wait(30)
            conn.sendall(b'{"event":"result","seq":2}\n')

        fake = FakeDaemon(self.sock, behaviour)
        p = subprocess.Popen([vz.BIN, "rpc", "-socket", self.sock], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(b'{"method":"exec.stream","params":{}}\n')
        p.stdin.close()
        self.assertEqual(p.stdout.readline(), b'{"event":"stdout","seq":1}\n')  # before the second is sent
        release.set()
        self.assertEqual(p.stdout.read(), b'{"event":"result","seq":2}\n')
        self.assertEqual(p.wait(30), 0)
        self.assertEqual(p.stderr.read(), b"")
        p.stdout.close()
        p.stderr.close()
        fake.close()

    def test_broken_stream_exits_130(self):
        first = b'{"event":"stdout","seq":1}\n'

        def behaviour(fake, conn):
            # Close with the request unread: the relay's read after the
            # first event then fails with a reset.
            select.select([conn], [], [], 30)
            conn.sendall(first)
            conn.close()

        fake = FakeDaemon(self.sock, behaviour)
        self.assertEqual(self.relay(b'{"method":"exec.stream"}\n'), (130, first))
        fake.close()

    def test_other_letter_case_is_ordinary(self):
        def behaviour(fake, conn):
            fake.read_line(conn)
            conn.sendall(b"one\n")
            time.sleep(1)  # the relay stops at the first chunk that ends a line
            try:
                conn.sendall(b"two\n")
            except OSError:
                pass

        fake = FakeDaemon(self.sock, behaviour)
        self.assertEqual(self.relay(b'{"method":"Exec.Stream"}\n'), (0, b"one\n"))
        fake.close()


if __name__ == "__main__":
    unittest.main()
