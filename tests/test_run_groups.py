"""Each host run in a control group of its own: what leaves the run's process
group still ends with it, a normal end leaves background work alone, groups
never pile up, and a daemon without cgroup access runs as before."""

import json
import os
import re
import subprocess
import time
import unittest

import vz

# A run that escapes its process group: the shell prints its own pid, then
# the pid of a session leader of its own, which prints its pid and sleeps.
ESCAPE = 'echo $$; setsid sh -c \'echo $$; exec sleep 77\' </dev/null 2>&1 & sleep 50'


alive = vz.alive


def kill(pid):
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


@unittest.skipUnless(os.geteuid() == 0 and vz.cgroup2_dir() is not None, "needs root and a cgroup2 mount")
class RunGroups(vz.DaemonTest):
    def groups(self):
        return [g for g in vz.run_groups(self.daemon.run_groups) if g.startswith("run-")]

    def test_time_out_kills_what_left_the_process_group(self):
        self.assertIsNotNone(self.daemon.run_groups)
        start = time.time()
        res = self.daemon.result("exec", {"command": ["sh", "-c", ESCAPE], "timeout_seconds": 2})
        self.assertEqual((res["returncode"], res["timed_out"]), (124, True))
        self.assertLess(time.time() - start, 30)
        pids = [int(p) for p in res["stdout"].split()]
        self.assertEqual(len(pids), 2, res)
        self.assertTrue(vz.wait_until(lambda: not any(alive(p) for p in pids)), pids)
        self.assertTrue(vz.wait_until(lambda: self.groups() == []), self.groups())

    def test_cancelled_stream_kills_the_run(self):
        pidfile = os.path.join(self.tmp, "pids")
        command = "echo $$ >>%s; setsid sh -c 'echo $$ >>%s; exec sleep 77' </dev/null 2>&1 & sleep 50" % (
            pidfile, pidfile)
        # Gone before the command starts (a half-close): the probe sees it.
        data = self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["sh", "-c", command]}}).encode() + b"\n", shut=True)
        [event] = [json.loads(l) for l in data.splitlines()]
        self.assertEqual((event["result"]["returncode"], event["result"]["cancelled"]), (130, True))
        # Killed at once, the shell has rarely got as far as the pids.
        pids = []
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                pids = [int(p) for p in f.read().split()]
        self.assertTrue(vz.wait_until(lambda: not any(alive(p) for p in pids)), pids)
        self.assertTrue(vz.wait_until(lambda: self.groups() == []), self.groups())

    def test_normal_end_leaves_background_work_and_its_group_goes_after(self):
        res = self.daemon.result("exec", {"command": [
            "sh", "-c", "setsid sleep 100 </dev/null >/dev/null 2>&1 & echo $!"], "timeout_seconds": 60})
        self.assertEqual(res["returncode"], 0)
        pid = int(res["stdout"])
        self.addCleanup(kill, pid)
        time.sleep(0.5)
        self.assertTrue(alive(pid))
        [group] = self.groups()
        with open(os.path.join(self.daemon.run_groups, group, "cgroup.procs")) as f:
            self.assertEqual([int(p) for p in f.read().split()], [pid])
        kill(pid)
        self.assertTrue(vz.wait_until(lambda: self.groups() == []), self.groups())

    def test_many_runs_leave_no_group(self):
        for i in range(200):
            res = self.daemon.result("exec", {"command": ["/bin/true"]})
            self.assertEqual(res["returncode"], 0, (i, res))
        self.assertEqual(self.groups(), [])


@unittest.skipUnless(os.geteuid() == 0 and vz.cgroup2_dir() is not None, "needs root and a cgroup2 mount")
class Leftovers(vz.VizTest):
    def test_next_daemon_removes_what_a_killed_one_left(self):
        first = vz.Daemon(os.path.join(self.tmp))
        self.addCleanup(first.stop)
        parent = first.run_groups
        pids = []
        for _ in range(2):
            res = first.result("exec", {"command": ["sh", "-c", "sleep 100 </dev/null >/dev/null 2>&1 & echo $!"]})
            pids.append(int(res["stdout"]))
            self.addCleanup(kill, pids[-1])
        self.assertEqual(len(vz.run_groups(parent)), 2)
        first.proc.kill()
        first.proc.wait()
        kill(pids[0])
        self.assertTrue(vz.wait_until(lambda: not alive(pids[0])))

        second_home = os.path.join(self.tmp, "second")
        os.makedirs(second_home)
        second = self.start_daemon(env=vz.base_env(second_home), socket_path=os.path.join(second_home, "s"),
                                   data_dir=os.path.join(second_home, "data"))
        # The empty group went at start-up; the other goes once it empties,
        # and the parent with it.
        self.assertEqual(len(vz.run_groups(parent)), 1)
        self.assertTrue(alive(pids[1]))
        kill(pids[1])
        self.assertTrue(vz.wait_until(lambda: not os.path.exists(parent)), vz.run_groups(parent))
        self.assertEqual(second.result("exec", {"command": ["true"]})["returncode"], 0)


@unittest.skipUnless(os.geteuid() == 0, "needs root to start a daemon as another user")
class WithoutAccess(vz.VizTest):
    def test_unprivileged_daemon_runs_by_process_group_and_says_why_once(self):
        os.chown(self.tmp, 65534, 65534)
        env = vz.base_env(self.tmp)
        daemon = vz.Daemon(self.tmp, env=env, popen_options={"user": 65534, "group": 65534, "cwd": self.tmp})
        self.addCleanup(daemon.stop)
        self.assertIsNone(daemon.run_groups)
        res = daemon.result("exec", {"command": ["sh", "-c", "echo hi; id -u"]})
        self.assertEqual((res["returncode"], res["stdout"]), (0, "hi\n65534\n"))
        res = daemon.result("exec", {"command": ["sh", "-c", "sleep 100 & echo $!; wait"], "timeout_seconds": 1})
        self.assertEqual(res["returncode"], 124)
        self.assertTrue(vz.wait_until(lambda: not alive(int(res["stdout"]))))
        daemon.proc.kill()
        daemon.proc.wait()
        err = daemon.proc.stderr.read()
        self.assertRegex(err.decode(), r"\Avizidu serve: runs are contained by process group only: [^\n]+\n\Z")


if __name__ == "__main__":
    unittest.main()
