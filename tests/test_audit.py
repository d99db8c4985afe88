"""serve -audit: the trail's line for each kind of request, what never reaches it,
rotation by rename under load, and a full file system under the trail."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

import test_jobs
import vz

# Values that must never reach the trail, whatever the request carries them in.
SECRET_VALUE = "s3cr3t-variable-value"
SESSION_VALUE = "s3ssion-variable-value"
SETUP = "echo SETUP-SCRIPT-TEXT >/dev/null"
FILE_CONTENT = b"file-content-that-stays-private"
WRITTEN = b"written-content-that-stays-private"
CAPABILITY = "capability-token-that-stays-private"
OUTPUT = "OUTPUT-MARK"  # printed as two halves, so the command line does not hold it
STARTED = 1  # the id of vz.Daemon's own ping


def b64(data):
    return base64.b64encode(data).decode()


def read_lines(paths):
    lines = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                lines += f.read().splitlines()
        except FileNotFoundError:
            pass
    return lines


def wait_lines(paths, ids, seconds=60, events=0):
    """The trail's lines, decoded, once the requests with these ids have
    theirs (each is written just after its answer) and there are that many
    event lines (a job's end), or the time is up. The line of the ping by
    which the test saw the daemon start is left out."""
    deadline = time.time() + seconds
    while True:
        lines = [json.loads(l) for l in read_lines(paths)]
        lines = [l for l in lines if l.get("id") != STARTED]
        have = {l["id"] for l in lines if "method" in l}
        if (set(ids) <= have and sum("event" in l for l in lines) >= events) or time.time() > deadline:
            return lines
        time.sleep(0.02)


def own_loginuid():
    with open("/proc/self/loginuid") as f:
        uid = int(f.read())
    return None if uid == 4294967295 else uid


def without_clock(line):
    """The line without what differs from run to run (checked apart)."""
    return {k: v for k, v in line.items() if k not in ("duration_ns", "time_ns", "peer")}


class MethodKinds(vz.VizTest):
    def setUp(self):
        super().setUp()
        self.trail = os.path.join(self.tmp, "trail.log")
        self.daemon = self.start_daemon(args=["-audit", self.trail])
        self.prefix = "/tmp/zelvo-vfs-write-poc-audit%d" % os.getpid()
        self.addCleanup(shutil.rmtree, self.prefix, ignore_errors=True)

    def test_each_method_kind_and_what_never_reaches_the_trail(self):
        d, tmp, prefix = self.daemon, self.tmp, self.prefix
        secret_file = os.path.join(tmp, "private.txt")
        with open(secret_file, "wb") as f:
            f.write(FILE_CONTENT)
        session = {"name": "build", "runtime": {"type": "host"}, "env": {"SESSION_VAR": SESSION_VALUE}, "setup": SETUP}
        setup_digest = {"session": "build", "setup_bytes": len(SETUP),
                        "setup_sha256": hashlib.sha256(SETUP.encode()).hexdigest()}
        printing = ["sh", "-c", "printf %s%s OUTPUT- MARK"]
        host = {"type": "host"}
        cases = [
            # (method, params, what the line holds besides its clock and peer)
            ("ping", None, {}),
            ("node.info", None, {"runtime": host}),
            ("exec", {"command": printing, "cwd": "~", "env": {"SECRET_VAR": SECRET_VALUE}},
             {"command": printing, "cwd": tmp, "env_names": ["SECRET_VAR"], "returncode": 0, "runtime": host}),
            ("exec", {"command": ["sleep", "5"], "timeout_seconds": 0.5, "user": "root"},
             {"command": ["sleep", "5"], "returncode": 124, "timed_out": True, "runtime": host, "user": "root"}),
            ("exec", {"command": "not a list", "_environments": ["venv:/srv/v"]},
             {"command": "not a list", "environments": ["venv:/srv/v"], "runtime": host,
              "error": {"message": "exec command must be a non-empty string array", "type": "Error"}}),
            ("exec.stream", {"command": printing + ["x"], "env": {"SECRET_VAR": SECRET_VALUE}},
             {"command": printing + ["x"], "env_names": ["SECRET_VAR"], "returncode": 0, "runtime": host}),
            ("env.open", {"_env": session}, dict(setup_digest, env_names=["SESSION_VAR"], runtime=host)),
            ("exec", {"command": ["true"], "_env": session, "env": {"EXTRA": "1"}},
             dict(setup_digest, command=["true"], env_names=["EXTRA", "SESSION_VAR"], returncode=0, runtime=host)),
            ("env.status", {"name": "build"}, {"session": "build"}),
            ("env.close", {"_env": session}, {"session": "build"}),
            ("host.stat", {"path": secret_file}, {"path": secret_file}),
            ("host.stat", {"path": "/nonexistent-x"},
             {"path": "/nonexistent-x", "error": {"errno": "ENOENT", "message":
                                                  "lstat /nonexistent-x: no such file or directory", "type": "OSError"}}),
            ("host.list", {"path": tmp}, {"path": tmp}),
            ("host.read", {"path": secret_file, "offset": 0, "length": 1000},
             {"path": secret_file, "offset": 0, "bytes": len(FILE_CONTENT)}),
            ("host.write_atomic", {"write_prefix": prefix, "capability": CAPABILITY, "path": prefix + "/a",
                                   "content_base64": b64(WRITTEN)},
             {"write_prefix": prefix, "path": prefix + "/a", "bytes": len(WRITTEN)}),
            ("host.rename", {"write_prefix": prefix, "capability": CAPABILITY, "source_path": prefix + "/a",
                             "destination_path": prefix + "/b"},
             {"write_prefix": prefix, "source_path": prefix + "/a", "destination_path": prefix + "/b"}),
            ("host.remove", {"write_prefix": prefix, "capability": CAPABILITY, "path": prefix + "/b"},
             {"write_prefix": prefix, "path": prefix + "/b"}),
            ("no.such", {"job_id": "j-7"},
             {"job_id": "j-7", "error": {"message": "unknown RPC method: no.such", "type": "Error"}}),
        ]
        expected = []
        for n, (method, params, touched) in enumerate(cases, 100):
            with self.subTest(method=method, n=n):
                if method == "exec.stream":
                    d.raw(json.dumps({"id": n, "method": method, "params": params}).encode() + b"\n")
                else:
                    d.call(method, params, id=n)
                expected.append(dict(touched, id=n, method=method))
        # What an activation that fails prints is output too: the client
        # gets it, the trail does not.
        venv = os.path.join(tmp, "no-venv")
        printed = d.call("exec", {"command": ["true"], "_environments": ["venv:" + venv]}, id="venv")["error"]["message"]
        self.assertIn(venv + "/bin/activate", printed)
        # A line that is no request at all, and a client that leaves before
        # its answer: the run is cancelled and its answer never written.
        self.assertEqual(json.loads(d.raw(b"not json\n"))["error"]["type"], "Error")
        with d.connect() as s:
            s.sendall(json.dumps({"id": "gone", "method": "exec", "params": {"command": ["sleep", "30"]}}).encode()
                      + b"\n")
        lines = wait_lines([self.trail], [want["id"] for want in expected] + ["venv", None, "gone"])
        self.assertEqual(len(lines), len(cases) + 3)

        by_id = {line["id"]: line for line in lines}
        for want in expected:
            with self.subTest(id=want["id"], method=want["method"]):
                self.assertEqual(without_clock(by_id[want["id"]]), want)
        self.assertEqual(without_clock(by_id["gone"]),
                         {"answered": False, "cancelled": True, "command": ["sleep", "30"], "id": "gone",
                          "method": "exec", "returncode": 130, "runtime": host})
        detail = printed[len("failed to activate execution environment: "):]
        self.assertEqual(by_id["venv"]["error"], {"message": "failed to activate execution environment: (%d bytes of its "
                                                        "output left out)" % len(detail.encode()), "type": "Error"})
        malformed = by_id[None]
        self.assertEqual((malformed["method"], malformed["error"]["type"]), (None, "Error"))

        peer = {"gid": os.getgid(), "pid": os.getpid(), "uid": os.getuid()}
        if own_loginuid() is not None:
            peer["loginuid"] = own_loginuid()
        before = time.time_ns()
        for line in lines:
            self.assertEqual(list(line), sorted(line))  # members in byte order
            self.assertEqual(line["peer"], peer)
            self.assertTrue(0 < line["duration_ns"] < 120e9 and 0 < line["time_ns"] < before, line)
        self.assertGreater(by_id[103]["duration_ns"], 0.4e9)  # the timed-out run, answered after its limit

        with open(self.trail, "rb") as f:
            text = f.read()
        for secret in (SECRET_VALUE, SESSION_VALUE, SETUP, "SETUP-SCRIPT-TEXT", FILE_CONTENT.decode(),
                       b64(FILE_CONTENT), WRITTEN.decode(), b64(WRITTEN), CAPABILITY, OUTPUT, b64(OUTPUT.encode())):
            self.assertNotIn(secret.encode(), text)
        self.assertEqual(stat.S_IMODE(os.stat(self.trail).st_mode), 0o600)

    def test_peer_login_uid(self):
        # Setting one's own login uid needs the audit capability, which root
        # has unless the system made login uids immutable.
        if subprocess.run(["sh", "-c", "echo 4242 >/proc/self/loginuid"], capture_output=True).returncode != 0:
            self.skipTest("this system does not let a process set its login uid")
        relay = subprocess.Popen(["sh", "-c", 'echo 4242 >/proc/self/loginuid && exec "$0" rpc -socket "$1"',
                                  vz.BIN, self.daemon.socket], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=self.home_env())
        out, _ = relay.communicate(b'{"id":"via-relay","method":"ping"}\n', timeout=60)
        self.assertIn(b'"ok":true', out)
        [line] = wait_lines([self.trail], ["via-relay"])
        self.assertEqual(line["peer"], {"gid": 0, "loginuid": 4242, "pid": relay.pid, "uid": 0})


    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another user")
    def test_a_refused_caller(self):
        for path, mode in ((self.tmp, 0o755), (os.path.dirname(self.daemon.socket), 0o755), (self.daemon.socket, 0o666)):
            os.chmod(path, mode)
        client = ("import socket, sys\n"
                  "with socket.socket(socket.AF_UNIX) as s:\n"
                  "    s.settimeout(60); s.connect(sys.argv[1]); s.sendall(b'{\"id\":5,\"method\":\"ping\"}\\n')\n"
                  "    sys.stdout.buffer.write(b''.join(iter(lambda: s.recv(65536), b'')))\n")
        p = subprocess.Popen([vz.PYTHON_FOR_ANY_USER, "-c", client, self.daemon.socket], user=65534, group=65534,
                             extra_groups=[], stdout=subprocess.PIPE)
        out, _ = p.communicate(timeout=60)
        self.assertIn(b"may not use this daemon", out)
        [line] = wait_lines([self.trail], [None])
        self.assertEqual(without_clock(line), {"error": {"message": "permission denied: uid 65534 may not use this daemon",
                                                         "type": "RuntimeError"}, "id": None, "method": None})
        peer = {"gid": 65534, "pid": p.pid, "uid": 65534}
        if own_loginuid() is not None:
            peer["loginuid"] = own_loginuid()  # inherited
        self.assertEqual(line["peer"], peer)


class Jobs(test_jobs.JobsTest):
    def test_a_job_start_and_its_end(self):
        trail = os.path.join(self.tmp, "trail.log")
        d = self.start("-audit", trail)
        # The job ends only once the test has seen its start answered, so
        # that answer is a running job's however slow the machine.
        go = os.path.join(self.tmp, "go")
        command = ["sh", "-c", "while [ ! -e '%s' ]; do sleep 0.05; done; exit 3" % go]
        job = d.call("job.start", {"command": command, "env": {"SECRET_VAR": SECRET_VALUE}}, id="start")["result"]
        time.sleep(0.3)
        open(go, "w").close()
        self.assertEqual(d.call("job.wait", {"job_id": job["job_id"]}, id="wait")["result"]["returncode"], 3)
        lines = wait_lines([trail], ["start", "wait"], events=1)
        by_id = {line.get("id", "end"): line for line in lines}
        self.assertEqual(without_clock(by_id["start"]),
                         {"command": command, "env_names": ["SECRET_VAR"], "id": "start", "job_id": job["job_id"],
                          "method": "job.start", "runtime": {"type": "host"}})
        self.assertEqual(without_clock(by_id["wait"]),
                         {"id": "wait", "job_id": job["job_id"], "method": "job.wait"})
        end = by_id["end"]
        self.assertEqual(without_clock(end), {"event": "job.end", "job_id": job["job_id"], "returncode": 3})
        self.assertEqual(end["time_ns"], job["started_ns"])
        self.assertGreater(end["duration_ns"], 0.25e9)
        with open(trail, "rb") as f:
            self.assertNotIn(SECRET_VALUE.encode(), f.read())


class Destinations(vz.VizTest):
    def test_standard_error(self):
        d = self.start_daemon(args=["-audit", "-"])
        d.call("ping", id="to-stderr")
        deadline = time.time() + 60
        os.set_blocking(d.proc.stderr.fileno(), False)
        got = b""
        while b'"to-stderr"' not in got and time.time() < deadline:
            got += d.proc.stderr.read() or b""
            time.sleep(0.02)
        lines = [json.loads(l) for l in got.splitlines()]
        self.assertEqual([(l["id"], l["method"]) for l in lines], [(STARTED, "ping"), ("to-stderr", "ping")])

    def test_a_trail_that_cannot_be_opened_stops_the_start(self):
        sock = os.path.join(self.tmp, "s.sock")
        p = vz.run(["serve", "-socket", sock, "-data-dir", os.path.join(self.tmp, "d"),
                    "-audit", os.path.join(self.tmp, "missing", "trail")], env=self.home_env())
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "vizidu serve: open %s/missing/trail: no such file or directory\n" % self.tmp)
        self.assertFalse(os.path.exists(sock))


class Stop(vz.VizTest):
    def test_sigterm_writes_out_the_queued_lines_first(self):
        trail = os.path.join(self.tmp, "trail.log")
        d = self.start_daemon(args=["-audit", trail])
        ids = ["stop-%d" % i for i in range(50)]
        for rid in ids:  # the last ones still wait in the queue, most likely
            d.call("ping", id=rid)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.proc.wait(timeout=30), -signal.SIGTERM)  # ends by the signal, as without a trail
        lines = [json.loads(l) for l in read_lines([trail])]
        self.assertEqual([l["id"] for l in lines if l["id"] != STARTED], ids)


class Rotation(vz.VizTest):
    def test_rename_while_eight_clients_send(self):
        trail = os.path.join(self.tmp, "trail.log")
        d = self.start_daemon(args=["-audit", trail])
        stop = threading.Event()
        sent = [[] for _ in range(8)]

        def client(n):
            i = 0
            while not stop.is_set():
                rid = "%d-%d" % (n, i)
                method = "ping" if i % 2 else "host.stat"
                resp = d.call(method, {"path": self.tmp}, id=rid)
                assert resp["id"] == rid, resp
                sent[n].append(rid)
                i += 1

        clients = [vz.Background(lambda n=n: client(n)) for n in range(8)]
        rotated = []
        for r in range(10):
            time.sleep(0.15)
            rotated.append("%s.%d" % (trail, r))
            os.rename(trail, rotated[-1])
        time.sleep(0.15)
        stop.set()
        for c in clients:
            c.join()
        ids = [rid for s in sent for rid in s]
        lines = wait_lines(rotated + [trail], ids)
        self.assertGreater(len(ids), 100)
        self.assertEqual(sorted(line["id"] for line in lines), sorted(ids))  # each exactly once, each line whole
        self.assertEqual(sum(1 for p in rotated if read_lines([p])), len(rotated))  # every file got lines
        self.assertEqual(stat.S_IMODE(os.stat(trail).st_mode), 0o600)


class FullFileSystem(vz.VizTest):
    def test_requests_answered_and_the_loss_reported(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system needs root")
        mount = os.path.join(self.tmp, "small")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", mount], check=True)
        self.addCleanup(subprocess.run, ["umount", mount], check=True)  # after the daemon stops
        trail = os.path.join(mount, "trail.log")
        d = self.start_daemon(args=["-audit", trail])
        d.call("ping", id="before")
        wait_lines([trail], ["before"])  # the trail has a page of its own, with room left in it
        filler = os.path.join(mount, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        # What the trail's last page holds still fits, the rest does not.
        for i in range(100):
            self.assertEqual(d.call("host.stat", {"path": self.tmp}, id=i + 2)["result"]["type"], "directory")
        os.unlink(filler)
        d.call("ping", id="after")
        lines = wait_lines([trail], ["after"])  # each line whole, or it would not decode
        ids = [line["id"] for line in lines]
        self.assertEqual((ids[0], ids[-1]), ("before", "after"))
        stats = ids[1:-1]
        self.assertTrue(0 < len(stats) < 100, ids)
        self.assertEqual(stats, sorted(set(stats)))
        self.assertEqual(stats[0], 2)

        d.proc.kill()
        d.proc.wait()
        err = d.proc.stderr.read().decode()
        self.assertRegex(err, r"^vizidu serve: audit trail: \d+ lines? lost: write %s: no space left on device\n$"
                         % trail)


if __name__ == "__main__":
    unittest.main()
