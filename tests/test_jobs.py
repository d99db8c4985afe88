"""Jobs: runs that outlive their connection, their controller and the daemon,
with their output kept, through the real binary."""

import base64
import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import test_docker
import vz


# Monitors whose daemon a test killed become this process's children rather
# than init's, so that they are reaped here (not every init reaps).
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


alive = vz.alive


wait_until = vz.wait_until


class JobsTest(vz.VizTest):
    """A daemon whose jobs are cleaned up whatever the test did: every monitor
    of the test's data directory and what its command left are killed by pid
    and group once the test is over."""

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.tmp, "data")
        self.addCleanup(self.end_leftover_jobs)

    def start(self, *args, **options):
        daemon = self.start_daemon(args=list(args), **options)
        # Before the daemon stops: its own monitors are then reaped by it.
        self.addCleanup(self.end_leftover_jobs)
        return daemon

    def kill(self, daemon):
        """SIGKILL, leaving its jobs (and their groups) running."""
        daemon.proc.kill()
        daemon.proc.wait(timeout=30)

    def monitors(self):
        """Monitor pids by job id: the monitor works in its job's directory."""
        found = {}
        jobs = os.path.join(self.data, "jobs")
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                cwd = os.readlink("/proc/%s/cwd" % p)
            except OSError:
                continue
            if os.path.dirname(cwd) == jobs and alive(int(p)):
                found[os.path.basename(cwd)] = int(p)
        return found

    def end_leftover_jobs(self):
        jobs = os.path.join(self.data, "jobs")
        for pid in self.monitors().values():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for name in os.listdir(jobs) if os.path.isdir(jobs) else []:
            try:
                with open(os.path.join(jobs, name, "cgroup")) as f:
                    group = f.read().strip()
                with open(os.path.join(group, "cgroup.kill"), "w") as f:
                    f.write("1")
            except OSError:
                pass
        wait_until(lambda: not self.monitors(), 30)
        reap_orphans()

    def job(self, daemon, command, **params):
        params["command"] = command
        return daemon.result("job.start", params)

    def output(self, daemon, job_id, stream="stdout", offset=0):
        """Everything kept of a stream from offset, read in order to its end."""
        data, first = b"", None
        while True:
            r = daemon.result("job.output", {"job_id": job_id, "stream": stream, "offset": offset})
            if first is None:
                first = r["offset"]
            self.assertGreaterEqual(r["offset"], offset)
            data += base64.b64decode(r["data_base64"])
            offset = r["next_offset"]
            if r["eof"]:
                return first, data


class Basics(JobsTest):
    def test_start_status_wait_output_and_follow_from_offsets(self):
        d = self.start()
        go = os.path.join(self.tmp, "go")
        script = "printf 'one\\n'; printf 'err\\n' >&2; while [ ! -e %s ]; do sleep 0.05; done; printf 'two\\n'; exit 3" % go
        started = time.time()
        s = self.job(d, ["sh", "-c", script], env={"SECRET_VALUE": "hunter2"}, cwd=self.tmp)
        self.assertLess(time.time() - started, vz.PROMPTLY)
        self.assertEqual(sorted(s), ["command", "cwd", "environments", "job_id", "runtime", "started_ns", "state",
                                     "stderr_bytes", "stdout_bytes"])
        self.assertEqual((s["state"], s["cwd"], s["runtime"], s["environments"]),
                         ("running", self.tmp, {"type": "host"}, []))
        jid = s["job_id"]
        self.assertRegex(jid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        # The record keeps the variable's name, never its value.
        for name in os.listdir(os.path.join(self.data, "jobs", jid)):
            if name == "sock":
                continue
            with open(os.path.join(self.data, "jobs", jid, name), "rb") as f:
                self.assertNotIn(b"hunter2", f.read(), name)

        # A follower that leaves after its first event ends only its follow.
        with d.connect() as c:
            c.sendall(json.dumps({"id": 7, "method": "job.follow", "params": {"job_id": jid}}).encode() + b"\n")
            first = json.loads(c.makefile("rb").readline())
        self.assertEqual((first["id"], first["seq"], first["offset"]), (7, 1, 0))
        got = {first["event"]: base64.b64decode(first["data_base64"])}

        # A wait that runs out answers the running job; output waits for bytes past its offset.
        self.assertEqual(d.result("job.wait", {"job_id": jid, "wait_seconds": 0.2})["state"], "running")
        r = d.result("job.output", {"job_id": jid, "offset": 4, "wait_seconds": 0.3})
        self.assertEqual((r["data_base64"], r["eof"], r["offset"], r["next_offset"]), ("", False, 4, 4))
        threading.Timer(0.5, lambda: open(go, "w").close()).start()
        r = d.result("job.output", {"job_id": jid, "offset": 4, "wait_seconds": 60})
        self.assertEqual((base64.b64decode(r["data_base64"]), r["offset"]), (b"two\n", 4))

        end = d.result("job.wait", {"job_id": jid})
        self.assertEqual((end["state"], end["returncode"], end["stdout_bytes"], end["stderr_bytes"]),
                         ("ended", 3, 8, 4))
        self.assertGreaterEqual(end["ended_ns"], end["started_ns"])
        self.assertNotIn("timed_out", end)
        self.assertEqual(self.output(d, jid), (0, b"one\ntwo\n"))
        self.assertEqual(self.output(d, jid, "stderr"), (0, b"err\n"))
        r = d.result("job.output", {"job_id": jid, "offset": 2, "length": 3})
        self.assertEqual((base64.b64decode(r["data_base64"]), r["next_offset"], r["eof"]), (b"e\nt", 5, False))

        # The second follow from where the first stopped gets the rest, then the result.
        offsets = {"stdout_offset": len(got.get("stdout", b"")), "stderr_offset": len(got.get("stderr", b""))}
        data = d.raw(json.dumps({"id": 8, "method": "job.follow",
                                 "params": dict(offsets, job_id=jid)}).encode() + b"\n")
        events = [json.loads(l) for l in data.splitlines()]
        self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
        for e in events[:-1]:
            self.assertEqual(e["offset"], len(got.get(e["event"], b"")))
            got[e["event"]] = got.get(e["event"], b"") + base64.b64decode(e["data_base64"])
        self.assertEqual(got, {"stdout": b"one\ntwo\n", "stderr": b"err\n"})
        self.assertEqual((events[-1]["event"], events[-1]["result"]), ("result", end))

        listed = d.result("job.list")["jobs"]
        self.assertEqual(listed, [end])
        self.assertEqual(d.result("job.list", {"state": "running"}), {"jobs": []})
        self.assertEqual(d.result("job.cancel", {"job_id": jid}), end)
        self.assertEqual(d.result("job.remove", {"job_id": jid}), {"job_id": jid, "removed": True})
        self.assertFalse(os.path.exists(os.path.join(self.data, "jobs", jid)))
        self.assertEqual(d.error("job.status", {"job_id": jid}), {"message": "unknown job: " + jid, "type": "KeyError"})

    def test_errors(self):
        d = self.start()
        running = self.job(d, ["sleep", "60"])["job_id"]
        bad_id = {"message": "job id must be a non-empty string", "type": "ValueError"}
        cases = [
            ("job.status", {}, bad_id),
            ("job.status", {"job_id": ""}, bad_id),
            ("job.wait", {"job_id": 5}, bad_id),
            ("job.cancel", {"job_id": None}, bad_id),
            ("job.remove", {"job_id": ["x"]}, bad_id),
            ("job.status", {"job_id": "nope"}, {"message": "unknown job: nope", "type": "KeyError"}),
            ("job.output", {"job_id": running, "stream": "both"},
             {"message": 'stream must be "stdout" or "stderr"', "type": "ValueError"}),
            ("job.output", {"job_id": running, "offset": -1},
             {"message": "offset must be a non-negative whole number", "type": "ValueError"}),
            ("job.output", {"job_id": running, "offset": 1.5},
             {"message": "offset must be a non-negative whole number", "type": "ValueError"}),
            ("job.output", {"job_id": running, "length": 0},
             {"message": "length must be a whole number from 1 to 4194304", "type": "ValueError"}),
            ("job.output", {"job_id": running, "length": 4194305},
             {"message": "length must be a whole number from 1 to 4194304", "type": "ValueError"}),
            ("job.output", {"job_id": running, "wait_seconds": -2},
             {"message": "wait_seconds must be a non-negative number or -1", "type": "ValueError"}),
            ("job.wait", {"job_id": running, "wait_seconds": "5"},
             {"message": "wait_seconds must be a non-negative number or -1", "type": "ValueError"}),
            ("job.list", {"state": "done"}, {"message": 'state must be "running" or "ended"', "type": "ValueError"}),
            ("job.remove", {"job_id": running}, {"message": "job is running: " + running, "type": "RuntimeError"}),
            ("job.start", {"command": []}, {"message": "exec command must be a non-empty string array", "type": "Error"}),
            ("job.start", {"command": ["true"], "env": 3}, {"message": "exec env must be an object", "type": "Error"}),
            ("job.start", {"command": ["true"], "timeout": 3},
             {"message": "timeout is unsupported; use timeout_seconds", "type": "Error"}),
            ("job.start", {"command": ["true"], "timeout_seconds": 0},
             {"message": "timeout_seconds must be a positive finite number or -1", "type": "Error"}),
            ("job.start", {"command": ["true"], "cwd": "/no/such/dir"},
             {"errno": "ENOENT", "message": "stat /no/such/dir: no such file or directory", "type": "OSError"}),
        ]
        for method, params, want in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(d.error(method, params), want)
        # A follow that cannot start is one error event; a start that was refused started nothing.
        [event] = [json.loads(l) for l in d.raw(b'{"id":1,"method":"job.follow","params":{"job_id":"nope"}}\n').splitlines()]
        self.assertEqual((event["event"], event["seq"], event["error"]["type"]), ("error", 1, "KeyError"))
        self.assertEqual([j["job_id"] for j in d.result("job.list")["jobs"]], [running])
        self.assertEqual(len(os.listdir(os.path.join(self.data, "jobs"))), 2)  # the job and the lock

    def test_waits_end_with_their_client(self):
        d = self.start()
        jid = self.job(d, ["sleep", "60"])["job_id"]
        threads = lambda: len(os.listdir("/proc/%d/task" % d.proc.pid))
        before = threads()
        for method, params in [("job.wait", {}), ("job.output", {"wait_seconds": -1}), ("job.follow", {})] * 2:
            with d.connect() as c:
                c.sendall(json.dumps({"id": 1, "method": method, "params": dict(params, job_id=jid)}).encode() + b"\n")
                time.sleep(0.1)
        self.assertTrue(wait_until(lambda: threads() <= before, 20), (before, threads()))
        self.assertEqual(d.result("job.status", {"job_id": jid})["state"], "running")

    def test_a_command_that_cannot_start_is_a_job_ended_with_127(self):
        d = self.start()
        s = self.job(d, ["/no/such/program"])
        self.assertEqual((s["state"], s["returncode"]), ("ended", 127))
        _, err = self.output(d, s["job_id"], "stderr")
        self.assertIn(b"/no/such/program", err)
        self.assertEqual(s["stderr_bytes"], len(err))

    def test_a_job_runs_in_a_session_as_exec_does(self):
        d = self.start()
        session = {"name": "build", "runtime": {"type": "host"}, "env": {"FROM_SESSION": 8080},
                   "wrap": ["env"], "setup": "touch %s/setup-ran" % self.tmp}
        s = self.job(d, ["sh", "-c", "echo $FROM_SESSION $EXTRA"], env={"EXTRA": "x"}, _env=session)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "setup-ran")))
        d.result("job.wait", {"job_id": s["job_id"]})
        self.assertEqual(self.output(d, s["job_id"])[1], b"8080 x\n")
        with open(os.path.join(self.data, "jobs", s["job_id"], "record")) as f:
            record = json.load(f)
        self.assertEqual(record["env_names"], ["EXTRA", "FROM_SESSION"])
        self.assertEqual(record["argv"][0], "env")

    def test_the_relay_streams_a_follow(self):
        d = self.start()
        go = os.path.join(self.tmp, "go")
        jid = self.job(d, ["sh", "-c", "echo first; while [ ! -e %s ]; do sleep 0.05; done; echo second" % go])["job_id"]
        relay = subprocess.Popen([vz.BIN, "rpc", "-socket", d.socket], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=self.home_env())
        relay.stdin.write(json.dumps({"id": 1, "method": "job.follow", "params": {"job_id": jid}}).encode() + b"\n")
        relay.stdin.flush()
        first = json.loads(relay.stdout.readline())
        self.assertEqual(base64.b64decode(first["data_base64"]), b"first\n")  # before the job goes on
        open(go, "w").close()
        rest = [json.loads(l) for l in relay.stdout.read().splitlines()]
        self.assertEqual(relay.wait(timeout=60), 0)
        relay.stdin.close()
        relay.stdout.close()
        self.assertEqual(rest[-1]["result"]["returncode"], 0)

    def test_ended_jobs_past_the_limit_go_oldest_first(self):
        d = self.start("-jobs-kept", "2")
        ids = []
        for i in range(3):
            ids.append(self.job(d, ["echo", str(i)])["job_id"])
            d.result("job.wait", {"job_id": ids[-1]})
        self.assertTrue(wait_until(lambda: [j["job_id"] for j in d.result("job.list")["jobs"]] == ids[1:]))
        self.assertFalse(os.path.exists(os.path.join(self.data, "jobs", ids[0])))

    def test_bad_flag_values(self):
        for flag, value in [("-job-output-bytes", "0"), ("-job-output-bytes", "1k"), ("-jobs-kept", "-1")]:
            with self.subTest(flag=flag, value=value):
                p = vz.run(["serve", "-socket", os.path.join(self.tmp, "s"), "-data-dir", self.data, flag, value],
                           env=self.home_env())
                self.assertEqual(p.returncode, 2)
                self.assertIn(('invalid value "%s" for flag %s: parse error' % (value, flag)).encode(), p.stderr)

    def test_200_concurrent_jobs(self):
        d = self.start()
        with ThreadPoolExecutor(8) as pool:
            ids = list(pool.map(lambda i: self.job(d, ["sh", "-c", "echo job $0; sleep 1", str(i)])["job_id"], range(200)))
        self.assertEqual(len(set(ids)), 200)
        self.assertEqual(len(d.result("job.list")["jobs"]), 200)
        with ThreadPoolExecutor(8) as pool:
            ends = list(pool.map(lambda j: d.result("job.wait", {"job_id": j}), ids))
        self.assertEqual({e["returncode"] for e in ends}, {0})
        for i, jid in enumerate(ids):
            self.assertEqual(self.output(d, jid)[1], b"job %d\n" % i)


@unittest.skipUnless(os.geteuid() == 0 and vz.cgroup2_dir() is not None, "needs root and a cgroup2 mount")
class Containment(JobsTest):
    def test_cancel_kills_what_left_the_process_group(self):
        d = self.start()
        s = self.job(d, ["sh", "-c", "setsid sh -c 'echo $$; exec sleep 77' </dev/null & sleep 60"])
        self.assertTrue(wait_until(lambda: d.result("job.status", {"job_id": s["job_id"]})["stdout_bytes"] > 0))
        escaped = int(self.output_now(d, s["job_id"]))
        end = d.result("job.cancel", {"job_id": s["job_id"]})
        self.assertEqual((end["state"], end["returncode"], end["cancelled"]), ("ended", 130, True))
        self.assertTrue(wait_until(lambda: not alive(escaped)), escaped)

    def output_now(self, d, jid):
        return base64.b64decode(d.result("job.output", {"job_id": jid})["data_base64"])


class Restarts(JobsTest):
    def test_a_job_outlives_a_killed_daemon_and_is_followed_again(self):
        d = self.start()
        go = os.path.join(self.tmp, "go")
        script = "for i in 1 2 3; do echo line $i; done; while [ ! -e %s ]; do sleep 0.05; done; " \
                 "for i in 4 5 6; do echo line $i; done; exit 7" % go
        jid = self.job(d, ["sh", "-c", script])["job_id"]
        self.assertTrue(wait_until(lambda: d.result("job.status", {"job_id": jid})["stdout_bytes"] == 21))
        self.kill(d)
        open(go, "w").close()
        d2 = self.start()
        end = d2.result("job.wait", {"job_id": jid})
        self.assertEqual((end["state"], end["returncode"], end["stdout_bytes"]), ("ended", 7, 42))
        self.assertEqual(self.output(d2, jid)[1], b"".join(b"line %d\n" % i for i in range(1, 7)))

    def test_a_time_limit_passes_while_no_daemon_runs(self):
        d = self.start()
        s = self.job(d, ["sh", "-c", "echo $$; exec sleep 60"], timeout_seconds=1)
        self.assertTrue(wait_until(lambda: d.result("job.status", {"job_id": s["job_id"]})["stdout_bytes"] > 0))
        shell = int(base64.b64decode(d.result("job.output", {"job_id": s["job_id"]})["data_base64"]))
        self.kill(d)
        self.assertTrue(wait_until(lambda: not alive(shell)), "the command outlived its limit")
        d2 = self.start()
        end = d2.result("job.wait", {"job_id": s["job_id"]})
        self.assertEqual((end["returncode"], end["timed_out"]), (124, True))

    def test_a_monitor_gone_without_an_end_is_lost(self):
        d = self.start()
        live = self.job(d, ["sh", "-c", "echo $$; exec sleep 60"])["job_id"]
        later = self.job(d, ["sleep", "60"])["job_id"]
        self.assertTrue(wait_until(lambda: d.result("job.status", {"job_id": live})["stdout_bytes"] > 0))
        shell = int(base64.b64decode(d.result("job.output", {"job_id": live})["data_base64"]))
        monitors = self.monitors()
        os.kill(monitors[live], signal.SIGKILL)
        end = d.result("job.wait", {"job_id": live})
        self.assertEqual((end["state"], end["returncode"], end["lost"], end["stdout_bytes"]), ("ended", -1, True, len(str(shell)) + 1))
        self.assertNotIn("cancelled", end)
        # Found gone by a daemon that starts: the same.
        self.kill(d)
        os.kill(monitors[later], signal.SIGKILL)
        d2 = self.start()
        end = d2.result("job.status", {"job_id": later})
        self.assertEqual((end["state"], end["returncode"], end["lost"]), ("ended", -1, True))
        self.assertEqual(d2.result("job.status", {"job_id": live})["lost"], True)
        if vz.cgroup2_dir() is not None and os.geteuid() == 0:
            self.assertTrue(wait_until(lambda: not alive(shell)), "a lost job's command lives on")

    def test_a_job_whose_daemon_goes_before_its_record_is_whole_is_cancelled(self):
        # The monitor started by hand as a daemon starts it, with a job
        # directory of its own: a daemon that goes before saying the record is
        # whole leaves a job no daemon would find, which the monitor cancels;
        # once told, the monitor runs on alone.
        for recorded in (False, True):
            with self.subTest(recorded=recorded):
                jobs = os.path.join(self.tmp, "by-hand-%d" % recorded)
                os.makedirs(jobs)
                with open(os.path.join(jobs, "end"), "wb") as f:
                    f.write(b"vizidu-job-end 0\n".ljust(512, b"\n"))
                listener = socket.socket(socket.AF_UNIX)
                listener.bind(os.path.join(jobs, "sock"))
                listener.listen()
                ours, theirs = socket.socketpair()
                monitor = subprocess.Popen([vz.BIN, "job-monitor"], pass_fds=(theirs.fileno(), 3),
                                           preexec_fn=lambda: os.dup2(theirs.fileno(), 3))
                self.addCleanup(lambda m=monitor: m.poll() is None and (m.kill(), m.wait()))
                theirs.close()
                config = json.dumps({"argv": ["sh", "-c", "echo $$; exec sleep 60"], "cwd": "/", "dir": jobs,
                                     "env": [], "group": False, "job_id": "x", "keep_bytes": 1 << 20}).encode()
                folder = os.open(jobs, os.O_RDONLY | os.O_DIRECTORY)
                socket.send_fds(ours, [config[:1]], [listener.fileno(), folder])
                os.close(folder)
                ours.sendall(config[1:] + b"\n" + (b"R\n" if recorded else b""))
                self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(jobs, "stdout.%020d" % 0)) and
                                           os.path.getsize(os.path.join(jobs, "stdout.%020d" % 0)) > 0))
                with open(os.path.join(jobs, "stdout.%020d" % 0)) as f:
                    command = int(f.read())
                self.addCleanup(lambda c=command: alive(c) and os.kill(c, signal.SIGKILL))
                ours.close()
                if recorded:
                    time.sleep(1)
                    self.assertTrue(alive(command) and monitor.poll() is None)
                else:
                    self.assertEqual(monitor.wait(timeout=30), 0)
                    self.assertFalse(alive(command))
                    with open(os.path.join(jobs, "end")) as f:
                        self.assertIn('"cancelled":true', f.read())

    def test_a_damaged_record_is_skipped_with_one_line(self):
        d = self.start()
        good = self.job(d, ["true"])["job_id"]
        bad = self.job(d, ["true"])["job_id"]
        for jid in (good, bad):
            d.result("job.wait", {"job_id": jid})
        self.kill(d)
        with open(os.path.join(self.data, "jobs", bad, "record"), "w") as f:
            f.write('{"job_id": "%s", "comm' % bad)
        d2 = self.start()
        self.assertEqual([j["job_id"] for j in d2.result("job.list")["jobs"]], [good])
        self.kill(d2)
        lines = d2.proc.stderr.read().decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^vizidu serve: skipping damaged job record .*%s: " % bad)


class Output(JobsTest):
    def test_output_past_the_kept_size_keeps_the_newest_at_absolute_offsets(self):
        keep = 100000
        d = self.start("-job-output-bytes", str(keep))
        expected = b"".join(b"%d\n" % i for i in range(1, 200001))
        jid = self.job(d, ["seq", "1", "200000"])["job_id"]
        end = d.result("job.wait", {"job_id": jid})
        self.assertEqual(end["stdout_bytes"], len(expected))
        first, data = self.output(d, jid)
        self.assertGreater(first, 0)
        self.assertEqual(data, expected[first:])
        self.assertGreaterEqual(len(data), keep)
        self.assertLessEqual(len(data), keep + 65536)  # at most one segment more
        # An offset no longer kept answers from the oldest byte that is.
        r = d.result("job.output", {"job_id": jid, "offset": 10, "length": 5})
        self.assertEqual((r["offset"], base64.b64decode(r["data_base64"])), (first, expected[first:first + 5]))

    @unittest.skipUnless(os.geteuid() == 0, "mounts a small file system")
    def test_a_full_disk_drops_output_not_the_job(self):
        jobs = os.path.join(self.data, "jobs")
        os.makedirs(jobs)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", jobs]).returncode != 0:
            self.skipTest("cannot mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", "-l", jobs])
        d = self.start()
        # About 1.9 MB, far more than fits, and an end that is still recorded.
        expected = b"".join(b"%d\n" % i for i in range(1, 300001))
        jid = self.job(d, ["sh", "-c", "seq 1 300000; echo done >&2"])["job_id"]
        end = d.result("job.wait", {"job_id": jid})
        self.assertEqual((end["returncode"], end["stdout_bytes"], end["stderr_bytes"]), (0, len(expected), 5))
        first, data = self.output(d, jid)
        self.assertEqual(first, 0)
        self.assertLess(len(data), len(expected))
        self.assertEqual(data, expected[:len(data)])  # what was kept is exact; the rest is a gap
        # Full to the last byte: job.start fails with the OS error, nothing started.
        with open(os.path.join(jobs, "filler"), "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        err = d.error("job.start", {"command": ["true"]})
        self.assertEqual((err["type"], err["errno"]), ("OSError", "ENOSPC"))
        self.assertEqual([j["job_id"] for j in d.result("job.list")["jobs"]], [jid])
        d.stop()


CLIENT = os.environ.get("VIZIDU_TEST_DOCKER_CLIENT")
IMAGE = os.environ.get("VIZIDU_TEST_DOCKER_IMAGE")
ENGINE = os.environ.get("DOCKER_HOST") if CLIENT and IMAGE else None


def docker(*args):
    p = subprocess.run([CLIENT] + list(args), capture_output=True, text=True, timeout=120)
    if p.returncode != 0:
        raise AssertionError("docker %s: %s" % (" ".join(args), p.stderr))
    return p.stdout


@unittest.skipUnless(ENGINE or os.environ.get("VIZIDU_REQUIRE_DOCKER"), "needs a docker engine (scripts/docker-engine)")
class Containers(JobsTest):
    def setUp(self):
        super().setUp()
        self.assertTrue(ENGINE, "VIZIDU_REQUIRE_DOCKER is set but no engine was exported")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink(CLIENT, os.path.join(bin_dir, "docker"))
        self.env = vz.base_env(self.tmp, PATH=bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin", DOCKER_HOST=ENGINE)
        self.name = "vz-job-" + os.path.basename(self.tmp)[-8:].lower().replace("_", "x")
        docker("run", "-d", "--network", "none", "--name", self.name, IMAGE, "sleep", "1000000")
        self.addCleanup(subprocess.run, [CLIENT, "rm", "-f", self.name], capture_output=True)

    def test_a_container_job_outlives_a_daemon_restart_and_is_cancelled_inside(self):
        d = self.start(env=self.env)
        runtime = {"type": "docker", "container": self.name}
        script = 'echo "one $V"; while [ ! -e /tmp/go ]; do sleep 0.05; done; echo two; exit 4'
        s = self.job(d, ["sh", "-c", script], env={"V": "a b"}, _runtime=runtime)
        self.assertEqual((s["state"], s["runtime"]), ("running", runtime))
        jid = s["job_id"]
        # Generous: the engine is slow to start a run on a busy machine.
        self.assertTrue(wait_until(lambda: d.result("job.status", {"job_id": jid})["stdout_bytes"] == 8, 120))
        self.kill(d)
        docker("exec", self.name, "touch", "/tmp/go")
        d2 = self.start(env=self.env)
        end = d2.result("job.wait", {"job_id": jid})
        self.assertEqual((end["returncode"], end["stdout_bytes"]), (4, 12))
        self.assertEqual(self.output(d2, jid)[1], b"one a b\ntwo\n")

        # Cancelled: stopped inside the container too.
        jid = self.job(d2, ["sleep", "4242"], _runtime=runtime)["job_id"]
        self.assertTrue(wait_until(lambda: "sleep 4242" in docker("exec", self.name, "ps", "-o", "args"), 120))
        end = d2.result("job.cancel", {"job_id": jid})
        self.assertEqual((end["returncode"], end["cancelled"]), (130, True))
        self.assertTrue(wait_until(lambda: "sleep 4242" not in docker("exec", self.name, "ps", "-o", "args"), 120))

    def test_a_cancelled_container_job_ends_what_left_its_process_group(self):
        # A job can be cancelled while it runs, so even without a time limit
        # its monitor gives it a group below the container's.
        d = self.start(env=self.env)
        runtime = {"type": "docker", "container": self.name}
        script = "setsid sleep 4343 </dev/null >/dev/null 2>&1 & exec sleep 4242"
        jid = self.job(d, ["sh", "-c", script], _runtime=runtime)["job_id"]
        ps = lambda: docker("exec", self.name, "ps", "-o", "args")
        self.assertTrue(wait_until(lambda: "sleep 4242" in ps() and "sleep 4343" in ps(), 120))
        pid = int(docker("inspect", "--format", "{{.State.Pid}}", self.name))
        top = vz.cgroup2_dir(pid)
        groups = lambda: [g for g in os.listdir(top) if g.startswith("zelvo-run-")]
        self.assertEqual(len(groups()), 1)
        end = d.result("job.cancel", {"job_id": jid})
        self.assertEqual((end["returncode"], end["cancelled"]), (130, True))
        self.assertTrue(wait_until(lambda: "sleep 4242" not in ps() and "sleep 4343" not in ps(), 120))
        self.assertTrue(wait_until(lambda: groups() == [], 30), groups())

    def test_a_container_found_without_sh_is_remembered(self):
        # The docker client, through a script that notes every exec.
        log = os.path.join(self.tmp, "execs")
        bin_dir = os.path.join(self.tmp, "logging-bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "docker"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = exec ] && echo "$*" >>%s\nexec %s "$@"\n' % (log, CLIENT))
        os.chmod(os.path.join(bin_dir, "docker"), 0o755)
        env = dict(self.env, PATH=bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin")
        name = self.name + "-nosh"
        docker("run", "-d", "--network", "none", "--name", name, test_docker.shell_less_image(),
               "/busybox", "sleep", "1000000")
        self.addCleanup(subprocess.run, [CLIENT, "rm", "-f", name], capture_output=True)
        d = self.start(env=env)
        runtime = {"type": "docker", "container": name}
        jid = self.job(d, ["/busybox", "echo", "hi"], _runtime=runtime)["job_id"]
        self.assertEqual(d.result("job.wait", {"job_id": jid})["returncode"], 0)
        self.assertEqual(self.output(d, jid)[1], b"hi\n")
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 2)  # through sh, then plain
        os.unlink(log)
        # The daemon learnt it from the job's monitor: the next run goes plain at once.
        self.assertEqual(d.result("exec", {"command": ["/busybox", "true"], "_runtime": runtime})["returncode"], 0)
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
