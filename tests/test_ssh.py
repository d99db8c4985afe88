"""The controller's path: `ssh NODE vizidu rpc` and `ssh NODE vizidu stream`
through a private sshd on the loopback address, as a controller drives them."""

import base64
import json
import os
import pwd
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

import vz

SSHD = "/usr/sbin/sshd"
OPEN, OPEN_OK, READ, DATA, CLOSE, CLOSE_OK = 3, 4, 5, 6, 11, 12
NODE = "node-ssh"
MAX_READ = 16777216


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def account_locked(user):
    """Whether sshd without PAM would refuse the account (a "!" password)."""
    try:
        with open("/etc/shadow") as f:
            for line in f:
                fields = line.split(":")
                if fields[0] == user:
                    return fields[1].startswith("!")
    except OSError:
        pass
    return False


class Sshd:
    """A private sshd on 127.0.0.1: its own host key, configuration, client key,
    authorized_keys and pid file under `tmp`; key login only."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.user = pwd.getpwuid(os.getuid()).pw_name
        path = lambda name: os.path.join(tmp, name)
        self.host_key, self.client_key = path("host_key"), path("client_key")
        self.known_hosts, self.pid_file, self.log = path("known_hosts"), path("sshd.pid"), path("sshd.log")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key], check=True)
        shutil.copyfile(self.client_key + ".pub", path("authorized_keys"))
        os.chmod(path("authorized_keys"), 0o600)
        # sshd insists on its privilege separation directory.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for attempt in range(5):
            self.port = free_port()
            if self.start(path("sshd_config"), path("authorized_keys")):
                break
        else:
            raise RuntimeError("sshd did not start: %s" % self.log_text())
        with open(self.host_key + ".pub") as f:
            host_key = f.read().split()
        with open(self.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s %s\n" % (self.port, host_key[0], host_key[1]))

    def start(self, config, authorized_keys):
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.port,
                "HostKey " + self.host_key,
                "PidFile " + self.pid_file,
                "AuthorizedKeysFile " + authorized_keys,
                "AuthenticationMethods publickey",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "AllowUsers " + self.user,
                # The files live in a private directory below the world-writable /tmp.
                "StrictModes no",
                # PAM's session modules need a full login system; only an account
                # locked with "!" needs PAM to let a key in at all.
                "UsePAM " + ("yes" if account_locked(self.user) else "no"),
                "LogLevel VERBOSE",
                "",
            ]))
        self.proc = subprocess.Popen([SSHD, "-D", "-f", config, "-E", self.log], stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            if os.path.exists(self.pid_file):
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.05)
        self.stop()
        return False

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def ssh(self, remote_command, **popen_options):
        """Starts `ssh` running `remote_command` (a list of words) on the node."""
        cmd = ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key,
               "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes",
               "-o", "UserKnownHostsFile=" + self.known_hosts, "-o", "GlobalKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", self.user + "@127.0.0.1", shlex.join(remote_command)]
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                **popen_options)

    def stop(self):
        pid = self.proc.pid
        try:
            with open(self.pid_file) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            pass
        if self.proc.poll() is None:
            os.kill(pid, signal.SIGTERM)
        self.proc.wait(timeout=30)


def remote_env():
    """The sanitizer settings of this run, passed on to the remote binary."""
    return ["%s=%s" % (k, os.environ[k]) for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
            if k in os.environ]


class Reader:
    """Reads a process's output with a deadline, so a stuck peer fails the test."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""

    def fill(self, done, timeout=120):
        deadline = time.time() + timeout
        while not done():
            left = deadline - time.time()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError("no answer within %ss" % timeout)
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                raise AssertionError("output ended early")
            self.pending += chunk

    def line(self):
        self.fill(lambda: b"\n" in self.pending)
        line, _, self.pending = self.pending.partition(b"\n")
        return json.loads(line)

    def exact(self, n):
        self.fill(lambda: len(self.pending) >= n)
        out, self.pending = self.pending[:n], self.pending[n:]
        return out


class ControllerOverSsh(vz.VizTest):
    @classmethod
    def setUpClass(cls):
        # Class cleanups run newest first, also when this fails part way: the
        # daemon stops, then sshd, then the directory goes.
        shared = cls.class_tmp("vizidu-ssh-")
        cls.sshd = Sshd(shared)
        cls.addClassCleanup(cls.sshd.stop)
        cls.daemon = cls.class_daemon(shared)

    def relay(self, request):
        """`ssh NODE VIZIDU_SOCKET=... vizidu rpc` with one request on its input."""
        proc = self.sshd.ssh(["env", "VIZIDU_SOCKET=" + self.daemon.socket] + remote_env() + [vz.BIN, "rpc"])
        proc.stdin.write(json.dumps(request).encode() + b"\n")
        close_input(proc)
        return proc

    def finish(self, proc, want_status=0):
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, want_status, (out, err, self.sshd.log_text()))
        return out, err

    def call(self, request):
        out, err = self.finish(self.relay(request))
        self.assertEqual(err, b"")
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        return json.loads(lines[0])

    def test_ping(self):
        with open(os.path.join(self.daemon.data_dir, "node-id")) as f:
            node_id = f.read().strip()
        self.assertEqual(self.call({"id": 1, "method": "ping"}),
                         {"id": 1, "result": {"node_id": node_id, "ok": True, "version": vz.VERSION}})

    def test_exec(self):
        answer = self.call({"id": "x", "method": "exec", "params": {
            "command": ["sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"]}})
        result = answer["result"]
        self.assertEqual((result["stdout"], result["stderr"], result["returncode"]), ("out\n", "err\n", 3))

    def test_exec_stream_events_arrive_while_the_command_runs(self):
        mark = os.path.join(self.tmp, "go-on")
        # Waits up to 30 s for the mark, which the test makes only once the first
        # event has arrived; a relay or ssh that held output back shows as "gave up".
        script = ("echo first; i=0; while [ ! -e {m} ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                  "if [ -e {m} ]; then echo second; else echo gave up; fi").format(m=shlex.quote(mark))
        proc = self.relay({"id": 9, "method": "exec.stream",
                           "params": {"command": ["sh", "-c", script], "timeout_seconds": 120}})
        reader = Reader(proc.stdout)
        try:
            first = reader.line()
            # The command is still waiting for the mark: this event came through ssh while it ran.
            self.assertEqual((first["event"], first["seq"], first["id"]), ("stdout", 1, 9))
            self.assertEqual(base64.b64decode(first["data_base64"]), b"first\n")
            open(mark, "w").close()
            second, result = reader.line(), reader.line()
        finally:
            open(mark, "a").close()
            self.finish(proc)
        self.assertEqual((second["event"], base64.b64decode(second["data_base64"])), ("stdout", b"second\n"))
        self.assertEqual((result["event"], result["seq"], result["result"]["returncode"]), ("result", 3, 0))

    def test_stream_pipelined_reads_of_a_file_larger_than_a_frame(self):
        content = os.urandom(MAX_READ + 123457)
        path = os.path.join(self.tmp, "big")
        with open(path, "wb") as f:
            f.write(content)
        proc = self.sshd.ssh(["env"] + remote_env() + [vz.BIN, "stream", "--node", NODE])
        reader = Reader(proc.stdout)
        try:
            send(proc, 1, OPEN, {"node": NODE, "environment": "env-a", "path": path})
            rid, op, payload = read_frame(reader)
            self.assertEqual((rid, op), (1, OPEN_OK), payload)
            opened = json.loads(payload)
            self.assertEqual(opened["size"], len(content))
            # Every READ goes out before any answer is read; answers may come in any order.
            chunk = 5 << 20
            offsets = list(range(0, len(content), chunk)) + [len(content) - MAX_READ]
            for i, offset in enumerate(offsets):
                length = MAX_READ if i == len(offsets) - 1 else chunk
                send(proc, 100 + i, READ, {"handle": opened["handle"], "offset": offset, "length": length})
            answers = {}
            for _ in offsets:
                rid, op, payload = read_frame(reader)
                self.assertEqual(op, DATA, payload[:200])
                count, end = struct.unpack(">IB", payload[:5])
                answers[rid] = (payload[8:], end)
                self.assertEqual(count, len(payload) - 8)
            send(proc, 2, CLOSE, {"handle": opened["handle"]})
            self.assertEqual(read_frame(reader)[:2], (2, CLOSE_OK))
        finally:
            close_input(proc)
            out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (1, b"vizidu stream: EOF\n"), self.sshd.log_text())
        pieces = [answers[100 + i] for i in range(len(offsets))]
        self.assertEqual([end for _, end in pieces], [0] * (len(offsets) - 2) + [1, 1])
        joined = b"".join(data for data, _ in pieces[:-1])
        self.assertTrue(joined == content, "the file read in pieces differs from the file")
        self.assertTrue(pieces[-1][0] == content[-MAX_READ:], "the last full-frame read differs")


def close_input(proc):
    """Ends the process's input; communicate() then only reads."""
    proc.stdin.close()
    proc.stdin = None


def send(proc, rid, op, payload):
    body = json.dumps(payload).encode()
    proc.stdin.write(struct.pack(">IQB", len(body), rid, op) + body)
    proc.stdin.flush()


def read_frame(reader):
    length, rid, op = struct.unpack(">IQB", reader.exact(13))
    return rid, op, reader.exact(length)


if __name__ == "__main__":
    unittest.main()
