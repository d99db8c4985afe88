"""exec and exec.stream through the real daemon: runs on the host, in sessions,
in activated environments (real venv; conda and uv fixtures) and in a fake
docker container."""

import base64
import json
import os
import socket
import stat
import subprocess
import sys
import time
import unittest

import vz

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
SYSTEM_PATH = "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"
RESULT_KEYS = {"cwd", "environments", "output_drain_truncated", "returncode", "runtime"}
CAPTURE_KEYS = {"stdout", "stderr", "stdout_truncated", "stderr_truncated"}


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def count(path):
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return len(f.read().splitlines())


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ExecTest(vz.DaemonTest):
    def daemon_options(self):
        self.bin = os.path.join(self.tmp, "bin")  # fixtures first on the daemon's PATH
        os.makedirs(self.bin)
        os.symlink(os.path.join(FIXTURES, "docker"), os.path.join(self.bin, "docker"))
        write(os.path.join(self.bin, "uv"),
              '#!/bin/sh\n[ "$1 $2" = "run --project" ] || exit 2\nexport UV_PROJECT="$3"\n'
              'echo "$3" >>"$UV_COUNT"\nshift 4\nexec "$@"\n', 0o755)
        self.fake = os.path.join(self.tmp, "fake-docker")
        os.makedirs(self.fake)
        for name, running in (("box", True), ("halted", False)):
            write(os.path.join(self.fake, name + ".out"),
                  json.dumps([{"Id": name, "State": {"Running": running, "Status": "x"}}]))
        self.uv_count = os.path.join(self.tmp, "uv-count")
        env = vz.base_env(self.tmp, PATH=self.bin + ":" + SYSTEM_PATH, FAKE_DOCKER_DIR=self.fake,
                          UV_COUNT=self.uv_count)
        return {"env": env}

    def exec(self, params, method="exec"):
        return self.daemon.call(method, params)

    def ok(self, params):
        resp = self.exec(params)
        self.assertNotIn("error", resp, resp)
        return resp["result"]

    def err(self, params):
        resp = self.exec(params)
        self.assertIn("error", resp, resp)
        return resp["error"]

    def docker_argv(self):
        """Each docker exec run so far, without the prologue that stops the run
        inside the container (sh -c SCRIPT zelvo-exec)."""
        path = os.path.join(self.fake, "exec-argv")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            runs = [r.split("\n")[:-1] for r in f.read().split("<end>\n") if r]
        for run in runs:
            at = run.index("zelvo-exec")
            self.assertEqual(run[at - 3:at - 1], ["sh", "-c"])
            del run[at - 3:at + 1]
        return runs

    def env_files(self):
        path = os.path.join(self.fake, "env-file")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [r.splitlines() for r in f.read().split("<end>\n") if r]

    # --- request validation ---------------------------------------------

    def test_request_errors(self):
        cases = [
            ({}, "exec command must be a non-empty string array"),
            ({"command": []}, "exec command must be a non-empty string array"),
            ({"command": "ls"}, "exec command must be a non-empty string array"),
            ({"command": ["ls", 7]}, "exec command must be a non-empty string array"),
            ({"command": ["ls", ""]}, "exec command must be a non-empty string array"),
            ({"command": ["true"], "env": "A=1"}, "exec env must be an object"),
            ({"command": ["true"], "env": 5}, "exec env must be an object"),
            ({"command": ["true"], "env": {"": "v"}}, "exec env variable name must not be empty"),
            ({"command": ["true"], "env": {"": "v"}, "_runtime": {"type": "docker", "container": "box"}},
             "exec env variable name must not be empty"),
            ({"command": ["true"], "timeout": None}, "timeout is unsupported; use timeout_seconds"),
            ({"command": ["true"], "timeout": 5}, "timeout is unsupported; use timeout_seconds"),
            ({"command": ["true"], "timeout_seconds": 0}, "timeout_seconds must be a positive finite number or -1"),
            ({"command": ["true"], "timeout_seconds": "5"}, "timeout_seconds must be a positive finite number or -1"),
            ({"command": ["true"], "_runtime": "docker"}, "runtime must be an object"),
            ({"command": ["true"], "_environments": ["pip:x"]}, "invalid environment spec"),
            ({"command": ["true"], "_runtime": {"type": "docker", "container": "-H"}}, "invalid container name: -H"),
            ({"command": ["true"], "_runtime": {"type": "docker", "container": "halted"}},
             "docker container is not running: halted"),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                e = self.err(params)
                self.assertEqual(e["message"], message)
                kinded = message in ("invalid environment spec", "exec env variable name must not be empty")
                self.assertEqual(e["type"], "ValueError" if kinded else "Error")
        # cwd is checked before env and timeout; a missing one is an OS error.
        e = self.err({"command": ["true"], "cwd": "/nonexistent/x", "timeout": 1})
        self.assertEqual((e["type"], e["errno"]), ("OSError", "ENOENT"))
        self.assertEqual(e["message"], "stat /nonexistent/x: no such file or directory")
        self.assertEqual(self.docker_argv(), [])  # the stopped container got no exec

    # --- host runs --------------------------------------------------------

    def test_host_result_shapes(self):
        r = self.ok({"command": ["sh", "-c", "printf 'a\\r\\nb'; echo err >&2; exit 3"], "timeout_seconds": None})
        self.assertEqual(set(r), RESULT_KEYS | CAPTURE_KEYS)
        self.assertEqual((r["returncode"], r["stdout"], r["stderr"]), (3, "a\nb", "err\n"))
        self.assertEqual((r["cwd"], r["environments"], r["runtime"]), (None, [], {"type": "host"}))
        self.assertEqual(r["output_drain_truncated"], False)
        r = self.ok({"command": ["sleep", "30"], "timeout_seconds": 0.3})
        self.assertEqual((r["returncode"], r["timed_out"]), (124, True))
        r = self.ok({"command": ["no-such-program-x"]})
        self.assertEqual((r["returncode"], r["stderr"]), (127, 'exec: "no-such-program-x": executable file not found in $PATH'))

    def test_host_cwd_and_env(self):
        r = self.ok({"command": ["pwd"], "cwd": "~"})
        self.assertEqual((r["cwd"], r["stdout"]), (self.tmp, self.tmp + "\n"))
        # Relative to the daemon's working directory (this process's), cleaned.
        r = self.ok({"command": ["pwd"], "cwd": os.path.relpath(self.bin) + "/../bin/"})
        self.assertEqual(r["cwd"], os.path.realpath(self.bin))
        r = self.ok({"command": ["pwd"], "cwd": os.path.join(self.bin, "uv")})  # a file passes the check
        self.assertEqual(r["returncode"], 127)
        env = {"A": 1, "B": True, "C": None, "D": 1000000, "E": [1, "x"], "F": {"b": 1, "a": 2}, "G": 0.0001,
               "H": 1234567, "PATH": "/usr/bin:/bin"}
        r = self.ok({"command": ["sh", "-c", 'printf "%s|" "$A" "$B" "$C" "$D" "$E" "$F" "$G" "$H" "$PATH"'],
                     "env": env})
        self.assertEqual(r["stdout"], "1|true|<nil>|1e+06|[1 x]|map[a:2 b:1]|0.0001|1.234567e+06|/usr/bin:/bin|")

    def test_shell_wrapping_and_sessions(self):
        r = self.ok({"command": ["echo", "a b", "|", "tr", "a", "z"]})
        self.assertEqual(r["stdout"], "z b\n")
        session = {"name": "s1", "runtime": {"type": "host"}, "wrap": ["env", "W=wrapped"], "env": {"S": 5},
                   "setup": "echo set >>%s/setup-count" % self.tmp}
        r = self.ok({"command": ["sh", "-c", 'echo "$W $S $X"'], "env": {"X": "x"}, "_env": session,
                     "_runtime": {"type": "docker", "container": "ignored"}})
        self.assertEqual((r["stdout"], r["runtime"]), ("wrapped 5 x\n", {"type": "host"}))
        self.ok({"command": ["true"], "_env": session})
        self.assertEqual(count(os.path.join(self.tmp, "setup-count")), 1)
        # A bad command still opens the session first.
        e = self.err({"_env": dict(session, name="s2")})
        self.assertEqual(e["message"], "exec command must be a non-empty string array")
        self.assertEqual(self.daemon.result("env.status", {"name": "s2"})["open"], True)
        e = self.err({"command": ["true"], "_env": "x"})
        self.assertEqual(e["message"], "env requires object _env")

    # --- activated environments ------------------------------------------

    def make_venv(self, name="venv", tail=""):
        """A real venv whose activate script counts its sourcings in NAME-count, then runs tail."""
        venv = os.path.join(self.tmp, name)
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
        with open(os.path.join(venv, "bin", "activate"), "a") as f:
            f.write('\necho sourced >>"%s/%s-count"\n%s' % (self.tmp, name, tail))
        return venv

    def test_venv_activation_is_cached_until_key_files_change(self):
        venv = self.make_venv()
        counter = os.path.join(self.tmp, "venv-count")
        params = {"command": ["sh", "-c", 'echo "$VIRTUAL_ENV"; command -v python3'],
                  "_environments": ["venv:" + venv + "/"]}
        r = self.ok(params)
        self.assertEqual(r["stdout"], "%s\n%s/bin/python3\n" % (venv, venv))
        self.assertEqual(r["environments"], [["venv", venv + "/"]])
        # A bare program name resolves on the activated PATH too.
        r = self.ok({"command": ["python3", "-c", "import sys; print(sys.prefix)"], "_environments": ["venv:" + venv]})
        self.assertEqual(r["stdout"], venv + "\n")
        self.ok(params)
        self.assertEqual(count(counter), 2)  # two keys (trailing slash differs), each probed once
        cfg = os.path.join(venv, "pyvenv.cfg")
        st = os.stat(cfg)
        os.utime(cfg, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        self.ok(params)
        self.assertEqual(count(counter), 3)

    def test_slow_probe_holds_only_its_own_key(self):
        fast = self.make_venv("fast")
        started, release = (os.path.join(self.tmp, n) for n in ("probe-started", "probe-release"))
        # Waits for the test, 25 seconds at most: below the probe's own limit.
        slow = self.make_venv("slow", 'touch %s; i=0; while [ ! -e %s ] && [ $i -lt 250 ]; do sleep 0.1; i=$((i+1)); done\n'
                              % (started, release))

        def venv_of(selector, timeout=120):
            params = {"command": ["sh", "-c", 'echo "$VIRTUAL_ENV"'], "_environments": ["venv:" + selector]}
            return self.daemon.result("exec", params, timeout=timeout)["stdout"]

        self.assertEqual(venv_of(fast), fast + "\n")
        first = vz.Background(lambda: venv_of(slow))
        try:
            self.assertTrue(vz.wait_for_file(started))
            second = vz.Background(lambda: venv_of(slow))
            # A cached key and a new one (the trailing slash makes another key) go ahead of the slow probe.
            self.assertEqual(venv_of(fast, vz.PROMPTLY), fast + "\n")
            self.assertEqual(venv_of(fast + "/", vz.PROMPTLY), fast + "\n")
            time.sleep(0.5)  # lets the second request arrive; it must not start a probe of its own
            self.assertFalse(first.done() or second.done())
        finally:
            open(release, "w").close()
        self.assertEqual((first.join(), second.join()), (slow + "\n", slow + "\n"))
        self.assertEqual(count(os.path.join(self.tmp, "slow-count")), 1)  # one probe, shared
        self.assertEqual(count(os.path.join(self.tmp, "fast-count")), 2)  # one per key
        self.assertEqual(venv_of(slow), slow + "\n")
        self.assertEqual(count(os.path.join(self.tmp, "slow-count")), 1)

    def test_conda_and_uv_fixtures(self):
        conda = os.path.join(self.tmp, "miniforge")
        write(os.path.join(conda, "bin", "conda"), "#!/bin/sh\nexit 0\n", 0o755)
        write(os.path.join(conda, "etc", "profile.d", "conda.sh"),
              'echo hook-noise\nconda() {\n  echo "activate $2" >>"%s/conda-count"\n'
              '  export CONDA_PREFIX="$2"\n  export PATH="$2/bin:$PATH"\n}\n' % self.tmp)
        env_dir = os.path.join(conda, "envs", "ml")
        os.makedirs(os.path.join(env_dir, "conda-meta"))
        proj = os.path.join(self.tmp, "proj")
        os.makedirs(proj)
        params = {"command": ["sh", "-c", 'echo "$CONDA_PREFIX|$UV_PROJECT"'],
                  "_environments": ["conda:" + env_dir, "uv:" + proj]}
        r = self.ok(params)
        self.assertEqual(r["stdout"], "%s|%s\n" % (env_dir, proj))
        self.ok(params)
        self.ok(dict(params, _environments=["uv:" + proj, "conda:" + env_dir]))  # same key, either order
        self.assertEqual((count(os.path.join(self.tmp, "conda-count")), count(self.uv_count)), (1, 1))
        write(os.path.join(proj, "uv.lock"), "")
        self.ok(params)
        self.assertEqual(count(self.uv_count), 2)
        e = self.err({"command": ["true"], "_environments": ["conda:base"]})
        self.assertEqual(e["message"],
                         "failed to activate execution environment: conda executable not found for environment: base\n")

    def test_failed_probe_is_not_cached(self):
        venv = os.path.join(self.tmp, "broken")
        write(os.path.join(venv, "bin", "activate"), "echo boom >&2; return 1\n")
        params = {"command": ["true"], "_environments": ["venv:" + venv]}
        self.assertEqual(self.err(params)["message"], "failed to activate execution environment: boom\n")
        write(os.path.join(venv, "bin", "activate"), "exit 4\n")
        self.assertEqual(self.err(params)["message"], "failed to activate execution environment: exit code 4")
        # With nothing on standard error, a short standard output is the
        # detail; a megabyte of it is no message.
        write(os.path.join(venv, "bin", "activate"), "echo refused; exit 5\n")
        self.assertEqual(self.err(params)["message"], "failed to activate execution environment: refused\n")
        write(os.path.join(venv, "bin", "activate"), "head -c 1048576 /dev/zero | tr '\\0' x; exit 5\n")
        self.assertEqual(self.err(params)["message"], "failed to activate execution environment: exit code 5")

    def test_time_limit_covers_activation(self):
        pids, release = (os.path.join(self.tmp, n) for n in ("probe-pids", "probe-release"))
        # Each probe's shell records its pid, then waits for the test (25 seconds at most).
        slow = self.make_venv("slow", 'echo $$ >>%s; i=0; while [ ! -e %s ] && [ $i -lt 250 ]; do sleep 0.1; '
                              'i=$((i+1)); done\n' % (pids, release))

        def answer(method, limit):
            start = time.time()
            resp = self.daemon.call(method, {"command": ["true"], "timeout_seconds": limit,
                                             "_environments": ["venv:" + slow]})
            self.assertIn("error", resp, resp)
            return resp["error"]["message"], time.time() - start

        # A probe of its own ends at the run's limit, killed with all it started.
        for method in ("exec", "exec.stream"):
            message, took = answer(method, 2)
            self.assertEqual(message, "failed to activate execution environment: exit code 124")
            self.assertTrue(1.9 <= took < 10, took)
        with open(pids) as f:
            probes = [int(line) for line in f]
        self.assertEqual(len(probes), 2)  # nothing cached
        self.assertFalse(any(pid_alive(p) for p in probes))
        # A request waiting for another one's probe stops waiting at its own limit.
        first = vz.Background(lambda: self.daemon.result("exec", {"command": ["sh", "-c", 'echo "$VIRTUAL_ENV"'],
                                                                  "_environments": ["venv:" + slow]}))
        try:
            self.assertTrue(vz.wait_until(lambda: count(pids) == 3))
            for method in ("exec", "exec.stream"):
                message, took = answer(method, 1)
                self.assertEqual(message, "failed to activate execution environment: context deadline exceeded")
                self.assertTrue(0.9 <= took < 10, took)
            self.assertFalse(first.done())
        finally:
            open(release, "w").close()
        self.assertEqual(first.join()["stdout"], slow + "\n")
        self.assertEqual(count(pids), 3)  # the waiters probed nothing
        # What is left of the limit after a cached activation bounds the command.
        r = self.ok({"command": ["sleep", "30"], "timeout_seconds": 1, "_environments": ["venv:" + slow]})
        self.assertEqual((r["returncode"], r["timed_out"]), (124, True))

    def test_spent_time_limit_is_a_failed_start_that_starts_nothing(self):
        venv = self.make_venv("spent")
        marker = os.path.join(self.tmp, "ran")
        docker = {"type": "docker", "container": "box"}
        rows = [{}, {"_environments": ["venv:" + venv]}, {"_runtime": docker},
                {"_runtime": docker, "_environments": ["venv:" + venv]},
                {"_runtime": {"type": "docker", "container": "no-such-box"}}]
        for extra in rows:
            for method in ("exec", "exec.stream"):
                with self.subTest(extra=extra, method=method):
                    params = dict({"command": ["touch", marker], "timeout_seconds": 1e-10}, **extra)
                    resp = self.exec(params, method)
                    self.assertNotIn("error", resp, resp)
                    r = resp["result"]
                    self.assertEqual(r["returncode"], 127)
                    self.assertNotIn("timed_out", r)
                    if method == "exec":
                        self.assertEqual((r["stdout"], r["stderr"]), ("", "context deadline exceeded"))
        # No probe, no docker client, no command.
        self.assertEqual(count(os.path.join(self.tmp, "spent-count")), 0)
        self.assertFalse(os.path.exists(os.path.join(self.fake, "calls")))
        self.assertFalse(os.path.exists(marker))

    # --- docker runs --------------------------------------------------------

    def test_docker_run_vector(self):
        r = self.ok({"command": ["ls", "|", "wc", "-c"], "_runtime": {"type": "docker", "container": "box"}})
        self.assertEqual(r["runtime"], {"type": "docker", "container": "box"})
        self.assertEqual(self.docker_argv()[-1], ["exec", "-i", "box", "sh", "-c", "ls | wc -c"])
        proj = os.path.join(self.tmp, "proj")
        os.makedirs(proj)
        r = self.ok({"command": ["sh", "-c", 'echo "$UV_PROJECT"'], "env": {"UV_PROJECT": "/over"},
                     "cwd": "/", "_environments": ["uv:" + proj], "_runtime": {"type": "docker", "container": "box"}})
        self.assertEqual(r["cwd"], "/")
        probe, run = self.docker_argv()[-2:]
        self.assertEqual(probe, ["exec", "-i", "box", "uv", "run", "--project", proj, "--", "env", "-0"])
        self.assertEqual(run[:6], ["exec", "-i", "--workdir", "/", "--env-file", "/dev/fd/3"])
        # An extra variable replaces an activated one of the same name (each
        # under the stand-in that the prologue turns back into it).
        envs = self.env_files()[-1]
        self.assertIn("ZELVO_EXEC_UV_PROJECT=/over", envs)
        self.assertNotIn("ZELVO_EXEC_UV_PROJECT=" + proj, envs)
        self.assertEqual(r["stdout"], "/over\n")
        # A value the env-file cannot carry reaches the client through its
        # own environment, never its command line.
        r = self.ok({"command": ["sh", "-c", 'printf %s "$M"'], "env": {"M": "a\nb"},
                     "_runtime": {"type": "docker", "container": "box"}})
        self.assertEqual(r["stdout"], "a\nb")
        self.assertEqual(self.docker_argv()[-1][:6], ["exec", "-i", "--env", "ZELVO_EXEC_M", "box", "sh"])

    def test_sessions_supply_runtime_layers_and_wrap(self):
        proj = os.path.join(self.tmp, "proj")
        os.makedirs(proj)
        session = {"name": "dock", "runtime": {"type": "docker", "container": "box"}, "wrap": ["nice", "-n", "5"],
                   "layers": ["uv:" + proj], "env": {"S": "s"}}
        r = self.ok({"command": ["ls", "|", "wc", "-l"], "_env": session, "_environments": ["conda:ignored"]})
        self.assertEqual((r["runtime"], r["environments"]), ({"type": "docker", "container": "box"}, [["uv", proj]]))
        probe, run = self.docker_argv()[-2:]
        self.assertEqual(probe, ["exec", "-i", "box", "uv", "run", "--project", proj, "--", "env", "-0"])
        self.assertEqual(run[-4:], ["box", "sh", "-c", "nice -n 5 ls | wc -l"])
        self.assertIn("ZELVO_EXEC_S=s", self.env_files()[-1])
        e = self.err({"command": ["true"], "_env": dict(session, name="bad", layers=["pip:x"])})
        self.assertEqual((e["type"], e["message"]), ("ValueError", "invalid environment spec"))

    def test_exec_through_the_relay(self):
        p = vz.run(["rpc", "-socket", self.daemon.socket], env=self.daemon.env,
                   input=b'{"id":"r","method":"exec","params":{"command":["echo","<&>"]}}\n')
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertIn(b'"stdout":"<&>\\n"', p.stdout)
        self.assertEqual(json.loads(p.stdout)["id"], "r")

    # --- exec.stream --------------------------------------------------------

    def stream(self, params, id=1):
        raw = self.daemon.raw(json.dumps({"id": id, "method": "exec.stream", "params": params}).encode() + b"\n")
        return [json.loads(line) for line in raw.splitlines()]

    def test_stream_events(self):
        size = 300 * 1024
        events = self.stream({"command": ["sh", "-c", "head -c %d /dev/urandom; printf 'x\\r\\n' >&2; exit 3" % size]},
                             id={"k": [1]})
        self.assertEqual([e["seq"] for e in events], list(range(1, len(events) + 1)))
        self.assertTrue(all(e["id"] == {"k": [1]} for e in events))
        out = [base64.b64decode(e["data_base64"]) for e in events if e["event"] == "stdout"]
        self.assertTrue(all(0 < len(c) <= 65536 for c in out))
        self.assertEqual(len(b"".join(out)), size)
        self.assertEqual([base64.b64decode(e["data_base64"]) for e in events if e["event"] == "stderr"], [b"x\r\n"])
        final = events[-1]
        self.assertEqual((final["event"], set(final["result"]), final["result"]["returncode"]), ("result", RESULT_KEYS, 3))

        self.assertEqual(self.stream({"command": ["true"]}, id=None),
                         [{"event": "result", "id": None, "seq": 1, "result": {
                             "cwd": None, "environments": [], "output_drain_truncated": False, "returncode": 0,
                             "runtime": {"type": "host"}}}])
        [e] = self.stream({})
        self.assertEqual((e["seq"], e["event"], e["error"]["message"]),
                         (1, "error", "exec command must be a non-empty string array"))
        [e] = self.stream({"command": ["no-such-program-x"]})
        self.assertEqual(e["result"]["returncode"], 127)
        [e] = self.stream({"command": ["sleep", "10"], "timeout_seconds": 0.2})
        self.assertEqual((e["result"]["returncode"], e["result"]["timed_out"]), (124, True))
        self.assertNotIn("stdout", e["result"])

    def test_stream_client_leaving_midway_lets_command_finish(self):
        done = os.path.join(self.tmp, "done")
        s = self.daemon.connect()
        s.sendall(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["sh", "-c", "echo first; sleep 0.5; i=0; while [ $i -lt 200 ]; do echo more; i=$((i+1)); done; "
                        "touch %s" % done]}}).encode() + b"\n")
        self.assertIn(b'"seq":1', s.recv(4096))
        s.close()
        deadline = time.time() + 20
        while not os.path.exists(done) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(done))
        self.assertTrue(self.daemon.call("ping")["result"]["ok"])

    def test_stream_client_gone_at_start_kills_the_group(self):
        pidfile = os.path.join(self.tmp, "pids")
        s = self.daemon.connect()
        s.sendall(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["sh", "-c", "sleep 30 & echo $! >%s; echo $$ >>%s; wait" % (pidfile, pidfile)]}}).encode() + b"\n")
        s.shutdown(socket.SHUT_WR)  # gone before the command starts: the probe sees it
        data = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            data += b
        s.close()
        # Only the sending side is shut, so the result still arrives.
        [event] = [json.loads(l) for l in data.splitlines()]
        self.assertEqual((event["result"]["returncode"], event["result"]["cancelled"]), (130, True))
        pids = []
        if os.path.exists(pidfile):  # the shell may have been killed before writing it
            with open(pidfile) as f:
                pids = [int(p) for p in f.read().split()]
        deadline = time.time() + 10
        while any(pid_alive(p) for p in pids) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(any(pid_alive(p) for p in pids))

    def test_relay_shows_events_before_the_command_ends(self):
        p = subprocess.Popen([vz.BIN, "rpc", "-socket", self.daemon.socket], env=self.daemon.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        release = os.path.join(self.tmp, "release")
        p.stdin.write(json.dumps({"id": 5, "method": "exec.stream", "params": {
            "command": ["sh", "-c", "echo one; while [ ! -e %s ]; do sleep 0.05; done; echo two" % release]}}).encode()
                      + b"\n")
        p.stdin.close()
        first = json.loads(p.stdout.readline())
        self.assertEqual(base64.b64decode(first["data_base64"]), b"one\n")
        open(release, "w").close()
        rest = [json.loads(l) for l in p.stdout.read().splitlines()]
        self.assertEqual([e["event"] for e in rest], ["stdout", "result"])
        self.assertEqual(p.wait(30), 0)
        self.assertEqual(p.stderr.read(), b"")
        p.stdout.close()
        p.stderr.close()


if __name__ == "__main__":
    unittest.main()
