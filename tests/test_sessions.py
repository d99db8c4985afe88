"""env.open, env.close and env.status through the real daemon."""

import json
import os
import time
import unittest

from vz import PROMPTLY, Background, DaemonTest, base_env, wait_for_file


def env(name="s1", runtime=None, **members):
    spec = {"name": name, "runtime": {"type": "host"} if runtime is None else runtime}
    spec.update(members)
    return {"_env": spec}


class SessionTest(DaemonTest):
    def gate(self, tag):
        """A setup fragment that marks its start, then waits (two minutes at
        most) until the test releases it: (fragment, started path, release)."""
        started = os.path.join(self.tmp, tag + ".started")
        release = lambda: open(os.path.join(self.tmp, tag + ".release"), "w").close()
        fragment = ("touch %s; i=0; while [ ! -e %s.release ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done"
                    % (started, os.path.join(self.tmp, tag)))
        return fragment, started, release

    def counter_setup(self, extra=""):
        """A setup that appends one line to a counter file per run."""
        self.counter = os.path.join(self.tmp, "runs")
        return "echo run >> %s%s" % (self.counter, extra)

    def runs(self):
        if not os.path.exists(self.counter):
            return 0
        with open(self.counter) as f:
            return len(f.read().splitlines())

    def test_open_twice_runs_setup_once(self):
        params = env(setup=self.counter_setup("; echo out; echo err >&2"))
        first = self.daemon.result("env.open", params)
        self.assertEqual(first, {"name": "s1", "open": True, "ready": True, "runtime": "host",
                                 "setup_stdout": "out\n", "setup_stderr": "err\n"})
        second = self.daemon.result("env.open", params)
        self.assertEqual(second, {"name": "s1", "open": True, "ready": True, "runtime": "host"})
        self.assertEqual(self.runs(), 1)

    def test_any_change_runs_setup_again(self):
        setup = self.counter_setup()
        variants = [
            env(setup=setup, env={"A": "1"}, layers=["venv:/a", "venv:/b"]),
            env(setup=setup, env={"A": "2"}, layers=["venv:/a", "venv:/b"]),
            env(setup=setup, env={"A": "2"}, layers=["venv:/b", "venv:/a"]),
            env(setup=setup, env={"A": "2"}, layers=["venv:/b", "venv:/a"], wrap=["nice"]),
            env(setup=setup, env={"A": "2"}, layers=["venv:/b", "venv:/a"], wrap=["nice"],
                runtime={"type": "host", "container": "c"}),
        ]
        for i, params in enumerate(variants, 1):
            self.assertEqual(self.daemon.result("env.open", params)["runtime"], "host")
            self.assertEqual(self.runs(), i)
        self.daemon.result("env.open", variants[-1])
        self.assertEqual(self.runs(), len(variants))

    def test_opens_of_one_name_take_turns(self):
        wait, started, release = self.gate("first")
        params = env(setup=self.counter_setup("; %s; echo out" % wait))
        opens = [Background(lambda: self.daemon.result("env.open", params)) for _ in range(4)]
        try:
            self.assertTrue(wait_for_file(started))
            time.sleep(0.5)  # lets the other opens arrive; none may start a setup of its own
            self.assertEqual(self.runs(), 1)
            self.assertFalse(any(o.done() for o in opens))
        finally:
            release()
        results = [o.join() for o in opens]
        # One ran the setup; the others waited for it and reused its session.
        self.assertEqual(sorted("setup_stdout" in r for r in results), [False, False, False, True])
        self.assertEqual(self.runs(), 1)

    def test_slow_setup_holds_only_its_own_name(self):
        d = self.daemon
        d.result("env.open", env(name="slow", runtime={"type": "docker", "container": "box"}))
        wait, started, release = self.gate("slow")
        opening = Background(lambda: d.result("env.open", env(name="slow", setup=wait + "; echo ready")))
        try:
            self.assertTrue(wait_for_file(started))
            other = env(name="other", setup="echo hi")
            self.assertEqual(d.result("env.open", other, timeout=PROMPTLY)["setup_stdout"], "hi\n")
            self.assertEqual(d.result("env.status", {"name": "other"}, timeout=PROMPTLY)["open"], True)
            ran = d.result("exec", dict(other, command=["echo", "ran"]), timeout=PROMPTLY)
            self.assertEqual(ran["stdout"], "ran\n")
            self.assertEqual(d.result("env.close", {"name": "other"}, timeout=PROMPTLY),
                             {"name": "other", "open": False, "closed": True})
            # The name being opened answers at once with the session from before the open ...
            self.assertEqual(d.result("env.status", {"name": "slow"}, timeout=PROMPTLY),
                             {"name": "slow", "open": True, "ready": True, "runtime": "docker"})
            # ... which a close removes; the open then stores its own.
            self.assertEqual(d.result("env.close", {"name": "slow"}, timeout=PROMPTLY),
                             {"name": "slow", "open": False, "closed": True})
            self.assertEqual(d.result("env.status", {"name": "slow"}, timeout=PROMPTLY),
                             {"name": "slow", "open": False, "ready": False})
            self.assertFalse(opening.done())
        finally:
            release()
        self.assertEqual(opening.join()["setup_stdout"], "ready\n")
        self.assertEqual(d.result("env.status", {"name": "slow"}),
                         {"name": "slow", "open": True, "ready": True, "runtime": "host"})

    def test_failing_replacement_is_never_seen_half_made(self):
        d = self.daemon
        d.result("env.open", env(runtime={"type": "docker", "container": "box"}))
        wait, started, release = self.gate("failing")
        failing = Background(lambda: d.call("env.open", env(setup=wait + "; exit 3")))
        try:
            self.assertTrue(wait_for_file(started))
            self.assertEqual(d.result("env.status", {"name": "s1"}, timeout=PROMPTLY),
                             {"name": "s1", "open": True, "ready": True, "runtime": "docker"})
        finally:
            release()
        self.assertEqual(failing.join()["error"]["message"], "env setup failed for s1: exit status 3")
        self.assertEqual(d.result("env.status", {"name": "s1"}), {"name": "s1", "open": False, "ready": False})

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.daemon.proc.pid))

    def settled_threads(self, want, seconds=30):
        """The daemon's thread count once it is want, or the last one seen."""
        deadline = time.time() + seconds
        while self.threads() != want and time.time() < deadline:
            time.sleep(0.05)
        return self.threads()

    def test_waiters_whose_client_left_stop_waiting(self):
        """Requests waiting for another one's setup end with their client:
        their threads go at once, and none of them runs the setup later."""
        d = self.daemon
        d.result("ping")  # every thread an idle daemon keeps is there from now on
        wait, started, release = self.gate("hung")
        params = env(setup=self.counter_setup("; " + wait))
        opening = Background(lambda: d.result("env.open", params))
        try:
            self.assertTrue(wait_for_file(started))
            time.sleep(0.5)
            idle = self.threads()
            waiting = [d.connect() for _ in range(3)]
            for i, s in enumerate(waiting):
                request = {"id": i, "method": "env.open", "params": params} if i < 2 else \
                    {"id": i, "method": "exec", "params": dict(params, command=["true"])}
                s.sendall(json.dumps(request).encode() + b"\n")
            self.assertEqual(self.settled_threads(idle + 3), idle + 3)
            for s in waiting:
                s.close()
            self.assertEqual(self.settled_threads(idle), idle)  # while the setup still hangs
            self.assertFalse(opening.done())
        finally:
            release()
        self.assertTrue(opening.join()["open"])
        self.assertEqual(self.runs(), 1)

    def test_setup_sees_variables_as_text(self):
        params = env(env={"PORT": 8080, "FLAG": True, "LIST": [1, "a"], "BIG": 1000000, "NONE": None},
                     setup='printf "%s|%s|%s|%s|%s" "$PORT" "$FLAG" "$LIST" "$BIG" "$NONE"')
        self.assertEqual(self.daemon.result("env.open", params)["setup_stdout"], "8080|true|[1 a]|1e+06|<nil>")

    def test_setup_runs_on_the_host_with_nothing_of_the_daemon(self):
        params = env(name="d", runtime={"type": "docker", "container": "c1"},
                     setup="ls /proc/self/fd; readlink /proc/self/fd/0; pwd")
        got = self.daemon.result("env.open", params)
        self.assertEqual(got["runtime"], "docker")
        # 3 is ls's own handle on the directory it lists.
        self.assertEqual(got["setup_stdout"], "0\n1\n2\n3\n/dev/null\n%s\n" % os.getcwd())

    def test_setup_failures(self):
        cases = [
            ("exit 3", "exit status 3"),
            ("echo partial; false", "exit status 1"),
            ("kill -9 $$", "signal: killed"),
        ]
        for script, cause in cases:
            with self.subTest(script=script):
                self.daemon.result("env.open", env(setup="true"))
                err = self.daemon.error("env.open", env(setup=script))
                self.assertEqual(err, {"type": "Error", "message": "env setup failed for s1: " + cause})
                # The failed replacement leaves no session, not even the old one.
                self.assertEqual(self.daemon.result("env.status", {"name": "s1"}),
                                 {"name": "s1", "open": False, "ready": False})

    def test_setup_output_is_capped(self):
        got = self.daemon.result("env.open", env(setup="head -c 4194305 /dev/zero | tr '\\0' x; printf 'e\\r\\n' >&2"))
        self.assertEqual(len(got["setup_stdout"]), 4194304)
        self.assertEqual(set(got["setup_stdout"]), {"x"})
        self.assertIs(got["setup_stdout_truncated"], True)
        self.assertEqual(got["setup_stderr"], "e\n")
        self.assertNotIn("setup_stderr_truncated", got)

    def test_close_and_status_shapes(self):
        d = self.daemon
        self.assertEqual(d.result("env.status", {"name": "s1"}), {"name": "s1", "open": False, "ready": False})
        self.assertEqual(d.result("env.close", {"name": "s1"}), {"name": "s1", "open": False})
        d.result("env.open", env(runtime={"type": "docker", "container": "box"}))
        self.assertEqual(d.result("env.status", {"name": "s1"}),
                         {"name": "s1", "open": True, "ready": True, "runtime": "docker"})
        # Without a name parameter, the name comes from _env.
        self.assertEqual(d.result("env.status", env()), {"name": "s1", "open": True, "ready": True, "runtime": "docker"})
        self.assertEqual(d.result("env.close", env()), {"name": "s1", "open": False, "closed": True})
        self.assertEqual(d.result("env.close", {"name": "s1"}), {"name": "s1", "open": False})
        # The name parameter wins over a broken _env for both.
        self.assertEqual(d.result("env.close", {"name": "s1", "_env": 5}), {"name": "s1", "open": False})
        self.assertEqual(d.result("env.status", {"name": "s1", "_env": 5}), {"name": "s1", "open": False, "ready": False})

    def test_close_and_status_without_a_name(self):
        cases = [
            ("env.close", {}, "env name must be a non-empty string"),
            ("env.close", {"name": "", "_env": {"name": 1}}, "env name must be a non-empty string"),
            ("env.status", {}, "env requires object _env"),
            ("env.status", {"name": 5, "_env": {"name": "s"}}, "env runtime must be an object"),
        ]
        for method, params, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.daemon.error(method, params), {"type": "Error", "message": message})

    def test_parse_messages(self):
        cases = [
            (None, "env requires object _env"),
            ({}, "env requires object _env"),
            ({"_env": None}, "env requires object _env"),
            ({"_env": [1]}, "env requires object _env"),
            ({"_env": {}}, "env name must be a non-empty string"),
            ({"_env": {"name": ""}}, "env name must be a non-empty string"),
            ({"_env": {"name": "s", "wrap": ["a", ""]}}, "env wrap must be a non-empty string array"),
            ({"_env": {"name": "s", "layers": ["a", ""]}}, "env layers must be a non-empty string array"),
            ({"_env": {"name": "s", "layers": [7], "runtime": None}}, "env layers must be a non-empty string array"),
            ({"_env": {"name": "s"}}, "env runtime must be an object"),
            ({"_env": {"name": "s", "runtime": "host"}}, "env runtime must be an object"),
            ({"_env": {"name": "s", "runtime": {"type": "Docker"}}}, "unsupported env runtime: Docker"),
            ({"_env": {"name": "s", "runtime": {"type": "vm"}}}, "unsupported env runtime: vm"),
            ({"_env": {"name": "s", "runtime": {"type": "docker"}}}, "docker env requires container"),
            ({"_env": {"name": "s", "runtime": {"type": "docker", "container": ""}}}, "docker env requires container"),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.daemon.error("env.open", params), {"type": "Error", "message": message})
        self.assertEqual(self.daemon.result("env.status", {"name": "s"}), {"name": "s", "open": False, "ready": False})

    def test_lenient_members(self):
        params = {"_env": {"name": "s", "runtime": {"type": ""}, "layers": "x", "wrap": {}, "env": [1], "setup": 5}}
        self.assertEqual(self.daemon.result("env.open", params), {"name": "s", "open": True, "ready": True, "runtime": "host"})
        params = env(name="t", layers=[])
        self.assertEqual(self.daemon.result("env.open", params)["name"], "t")


class NoShellTest(DaemonTest):
    """A daemon whose own PATH holds no shell cannot run a setup, whatever the session's PATH says."""

    def daemon_options(self):
        return {"env": base_env(self.tmp, PATH=os.path.join(self.tmp, "empty"))}

    def test_start_failure_is_the_cause(self):
        err = self.daemon.error("env.open", env(setup="true", env={"PATH": "/usr/bin:/bin"}))
        self.assertEqual(err, {"type": "Error",
                               "message": 'env setup failed for s1: exec: "sh": executable file not found in $PATH'})


if __name__ == "__main__":
    unittest.main()
