"""Container runs against a real Docker engine, started privately by the test
command (scripts/docker-engine): node.info, exec and exec.stream, venv
activation inside the container, sessions, concurrency, and the run stopped
inside the container on a time-out or cancellation.

The engine is named by DOCKER_HOST; VIZIDU_TEST_DOCKER_CLIENT is the client
that matches it, VIZIDU_TEST_DOCKER_IMAGE the imported test image. Without
them the tests skip, unless VIZIDU_REQUIRE_DOCKER is set (the test command
sets it), when they fail."""

import base64
import hashlib
import json
import os
import signal
import socket
import subprocess
import threading
import time
import unittest
import uuid

import vz

CLIENT = os.environ.get("VIZIDU_TEST_DOCKER_CLIENT")
IMAGE = os.environ.get("VIZIDU_TEST_DOCKER_IMAGE")
ENGINE = os.environ.get("DOCKER_HOST") if CLIENT and IMAGE else None
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def docker(*args, check=True):
    p = subprocess.run([CLIENT] + list(args), capture_output=True, text=True, timeout=120)
    if check and p.returncode != 0:
        raise AssertionError("docker %s: %s" % (" ".join(args), p.stderr))
    return p


def live_processes(container):
    """The container's processes other than zombies, as (pid, args)."""
    out = docker("exec", container, "ps", "-o", "pid,stat,args").stdout.splitlines()[1:]
    rows = [line.split(None, 2) for line in out]
    return [(int(r[0]), r[2] if len(r) > 2 else "") for r in rows if not r[1].startswith("Z")]


def shell_less_image():
    """An image holding only a static busybox at /busybox, imported once."""
    name = "vizidu-test-shell-less:latest"
    if docker("image", "inspect", name, check=False).returncode != 0:
        with open("/bin/busybox", "rb") as f:
            data = f.read()
        import io
        import tarfile
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as tar:
            info = tarfile.TarInfo("busybox")
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
        p = subprocess.run([CLIENT, "import", "-", name], input=buf.getvalue(), capture_output=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError("docker import: %s" % p.stderr)
    return name


def container_group(container):
    """The container's own cgroup v2 group on the host (where its PID 1 is
    when the test starts it)."""
    pid = int(docker("inspect", "--format", "{{.State.Pid}}", container).stdout)
    return vz.cgroup2_dir(pid)


def run_groups(container, top=None):
    """The control groups of runs below the container's own (cgroup v2)."""
    top = top or container_group(container)
    return [d for d in os.listdir(top) if d.startswith("zelvo-run-")]


until = vz.wait_until


def host_cmdlines():
    lines = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    lines.append((int(pid), f.read()))
            except OSError:
                pass
    return lines


@unittest.skipIf(ENGINE is None and not os.environ.get("VIZIDU_REQUIRE_DOCKER"), "no private docker engine")
class DockerTest(vz.DaemonTest):
    def daemon_options(self):
        if ENGINE is None:
            self.fail("VIZIDU_REQUIRE_DOCKER is set but no engine was started")
        # The client that matches the engine comes first on the daemon's PATH.
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        os.symlink(CLIENT, os.path.join(self.bin, "docker"))
        env = vz.base_env(self.tmp, PATH=self.bin + ":" + SYSTEM_PATH, DOCKER_HOST=ENGINE)
        return {"env": env}

    def setUp(self):
        super().setUp()
        self.names = []

    def tearDown(self):
        if self.names:
            docker("rm", "-f", *self.names, check=False)
        super().tearDown()

    def container(self, *cmd, venv=False, start=True, image=IMAGE):
        name = "vz-" + uuid.uuid4().hex[:12]
        self.names.append(name)
        docker("run" if start else "create", *(["-d"] if start else []), "--network", "none", "--name", name,
               image, *(cmd or ("sleep", "1000000")))
        if venv:
            docker("exec", name, "python3", "-m", "venv", "--without-pip", "/opt/venv")
        return name

    def runtime(self, name):
        return {"type": "docker", "container": name}

    def ok(self, params, method="exec"):
        resp = self.daemon.call(method, params)
        self.assertNotIn("error", resp, resp)
        return resp["result"]

    def err(self, params, method="exec"):
        resp = self.daemon.call(method, params)
        self.assertIn("error", resp, resp)
        return resp["error"]

    def wait_gone(self, name, commands, seconds=10):
        deadline = time.time() + seconds
        while True:
            left = [args for _, args in live_processes(name) if args in commands]
            if not left or time.time() > deadline:
                return left
            time.sleep(0.1)

    # --- node.info -----------------------------------------------------------

    def test_node_info_states(self):
        running = self.container()
        stopped = self.container(start=False)
        paused = self.container()
        docker("pause", paused)
        info = lambda name: self.ok({"_runtime": self.runtime(name)}, method="node.info")["runtime"]
        r = info(running)
        full_id = docker("inspect", "--format", "{{.Id}}", running).stdout.strip()
        self.assertEqual((r["type"], r["container"], r["id"], r["image"], r["status"], r["running"]),
                         ("docker", running, full_id[:12], IMAGE, "running", True))
        self.assertGreater(r["pid"], 0)
        r = info(stopped)
        self.assertEqual((r["status"], r["running"], r["pid"]), ("created", False, 0))
        r = info(paused)
        self.assertEqual((r["status"], r["running"]), ("paused", True))
        # A paused container counts as running; the engine refuses the run.
        res = self.ok({"command": ["true"], "_runtime": self.runtime(paused)})
        self.assertEqual((res["returncode"], res["stderr"]), (1, "Error response from daemon: Container %s is paused, "
                                                              "unpause the container before exec\n" % paused))
        # Only containers are inspected: an image of that name is not found,
        # in the engine's own words, as an unknown name.
        for name in ("vz-no-such-container", IMAGE):
            e = self.err({"_runtime": self.runtime(name)}, method="node.info")
            self.assertEqual(e["message"], "Error: No such container: %s\n" % name)
        self.assertEqual(self.err({"command": ["true"], "_runtime": self.runtime(stopped)})["message"],
                         "docker container is not running: " + stopped)

    # --- exec and exec.stream ------------------------------------------------

    def test_exec_and_stream_output_intact(self):
        name = self.container()
        r = self.ok({"command": ["sh", "-c", "printf 'a\\r\\nb'; echo err >&2; exit 3"], "cwd": "/tmp",
                     "_runtime": self.runtime(name)})
        self.assertEqual((r["stdout"], r["stderr"], r["returncode"], r["cwd"]), ("a\nb", "err\n", 3, "/tmp"))
        r = self.ok({"command": ["pwd"], "cwd": "/etc", "_runtime": self.runtime(name)})
        self.assertEqual(r["stdout"], "/etc\n")
        # A program is run, never a shell builtin of the same name, and keeps
        # the engine's environment: no PWD or SHLVL from a shell in front.
        r = self.ok({"command": ["env"], "_runtime": self.runtime(name)})
        names = sorted(line.split("=")[0] for line in r["stdout"].splitlines())
        self.assertEqual(names, ["HOME", "HOSTNAME", "PATH"])
        r = self.ok({"command": ["no-such-program"], "_runtime": self.runtime(name)})
        self.assertEqual(r["returncode"], 127)
        r = self.ok({"command": ["sh", "-c", "kill -9 $$"], "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["stderr"]), (137, ""))
        r = self.ok({"command": ["true"], "cwd": "/no/such/dir", "_runtime": self.runtime(name)})
        self.assertEqual(r["returncode"], 126)

        # The engine's busybox is the host's: its bytes come back unchanged.
        with open("/bin/busybox", "rb") as f:
            want = f.read()
        raw = self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["cat", "/bin/busybox"], "_runtime": self.runtime(name)}}).encode() + b"\n")
        events = [json.loads(line) for line in raw.splitlines()]
        got = b"".join(base64.b64decode(e["data_base64"]) for e in events if e["event"] == "stdout")
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(want).hexdigest())
        self.assertEqual((events[-1]["event"], events[-1]["result"]["returncode"]), ("result", 0))

    def test_cwd_must_be_absolute_in_a_container(self):
        name = self.container()
        for cwd in ("~", "work/x", "./x"):
            e = self.err({"command": ["true"], "cwd": cwd, "_runtime": self.runtime(name)})
            self.assertEqual((e["type"], e["message"]),
                             ("ValueError", "docker cwd must be an absolute path inside the container: " + cwd))

    def test_variable_values_never_on_a_command_line(self):
        name = self.container()
        secret = "s3cr3t-" + uuid.uuid4().hex
        env = {"TOKEN": secret, "MULTI": "line1\nline2 " + secret, "PATH": "/bin:/usr/bin", "EMPTY": "",
               "EQ": "a=b", "HOME": "/elsewhere"}
        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                seen.extend(pid for pid, line in host_cmdlines() if secret.encode() in line)
                time.sleep(0.02)

        t = threading.Thread(target=watch)
        t.start()
        try:
            r = self.ok({"command": ["sh", "-c", "sleep 1; env"], "env": env, "_runtime": self.runtime(name)})
        finally:
            stop.set()
            t.join()
        self.assertEqual(seen, [])
        out = r["stdout"]
        for k, v in env.items():
            self.assertIn("%s=%s\n" % (k, v), out)
        # A value the env-file cannot carry, for a name the client itself reads.
        e = self.err({"command": ["true"], "env": {"DOCKER_HOST": "a\nb"}, "_runtime": self.runtime(name)})
        self.assertEqual((e["type"], e["message"]),
                         ("ValueError", "exec env variable DOCKER_HOST cannot be passed safely to a docker container"))

    # --- activation ----------------------------------------------------------

    def test_venv_activation_belongs_to_the_container(self):
        name = self.container(venv=True)
        params = {"command": ["sh", "-c", 'echo "$VIRTUAL_ENV ${PATH%%:*} $(command -v python)"'],
                  "_environments": ["venv:/opt/venv"], "_runtime": self.runtime(name)}
        self.assertEqual(self.ok(params)["stdout"], "/opt/venv /opt/venv/bin /opt/venv/bin/python\n")
        # A restart keeps the Id and so the cached entry, even though the venv
        # has gone meanwhile.
        docker("exec", name, "rm", "-rf", "/opt/venv")
        docker("restart", "-t", "0", name)
        self.assertEqual(self.ok(params)["stdout"], "/opt/venv /opt/venv/bin \n")
        # A new container under the old name is probed afresh.
        docker("rm", "-f", name)
        docker("run", "-d", "--network", "none", "--name", name, IMAGE, "sleep", "1000000")
        e = self.err(params)
        self.assertTrue(e["message"].startswith("failed to activate execution environment: "), e)
        self.assertIn("/opt/venv/bin/activate", e["message"])

    def test_session_on_a_container(self):
        name = self.container(venv=True)
        marker = os.path.join(self.tmp, "setup-ran")
        session = {"name": "box", "runtime": self.runtime(name), "layers": ["venv:/opt/venv"], "env": {"S": "s"},
                   "setup": "touch %s" % marker}
        r = self.ok({"command": ["sh", "-c", 'echo "$S $VIRTUAL_ENV $(hostname)"'], "_env": session})
        short_id = docker("inspect", "--format", "{{.Id}}", name).stdout.strip()[:12]
        self.assertEqual(r["stdout"], "s /opt/venv %s\n" % short_id)
        self.assertTrue(os.path.exists(marker))  # the setup ran on the node

    def test_concurrent_runs(self):
        name = self.container(venv=True)
        results = [None] * 20

        def run(i):
            params = {"command": ["sh", "-c", "echo $N; echo $VIRTUAL_ENV"], "env": {"N": str(i)},
                      "_runtime": self.runtime(name)}
            if i % 2:
                params["_environments"] = ["venv:/opt/venv"]
            results[i] = self.daemon.call("exec", params)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, resp in enumerate(results):
            self.assertNotIn("error", resp, resp)
            self.assertEqual(resp["result"]["stdout"], "%d\n%s\n" % (i, "/opt/venv" if i % 2 else ""))

    # --- stopping the run inside the container -------------------------------

    def test_timeout_and_cancellation_stop_the_run_inside(self):
        name = self.container()
        start = time.time()
        r = self.ok({"command": ["sh", "-c", "sleep 101 & sleep 102"], "timeout_seconds": 3,
                     "_runtime": self.runtime(name)})
        self.assertLess(time.time() - start, 20)
        self.assertEqual((r["returncode"], r["timed_out"]), (124, True))
        self.assertEqual(self.wait_gone(name, ["sleep 101", "sleep 102"]), [])

        for method in ("exec", "exec.stream"):
            s = self.daemon.connect()
            s.sendall(json.dumps({"id": 1, "method": method, "params": {
                "command": ["sh", "-c", "sleep 103 & sleep 104"], "_runtime": self.runtime(name)}}).encode() + b"\n")
            s.shutdown(socket.SHUT_WR)  # gone before the command starts: the probe sees it
            data = b""
            while b := s.recv(65536):
                data += b
            s.close()
            event = json.loads(data.splitlines()[-1])
            self.assertEqual(event["result"]["cancelled"], True, event)
            self.assertEqual(self.wait_gone(name, ["sleep 103", "sleep 104"]), [], method)

    def test_timeout_stops_the_process_group_inside(self):
        name = self.container()
        start = time.time()
        r = self.ok({"command": ["sh", "-c", "setsid sleep 78 </dev/null >/dev/null 2>&1 & sleep 50"],
                     "timeout_seconds": 2, "_runtime": self.runtime(name)})
        self.assertLess(time.time() - start, 20)
        self.assertEqual((r["returncode"], r["timed_out"]), (124, True))
        # Everything of the run dies inside the container, the descendant
        # that made a session of its own too, and its group goes.
        self.assertEqual(self.wait_gone(name, ["sleep 50", "sleep 78"]), [])
        self.assertEqual([args for _, args in live_processes(name) if "zelvo-exec" in args], [])
        self.assertTrue(until(lambda: run_groups(name) == []), run_groups(name))
        # A normal end leaves what the command put in the background alone.
        start = time.time()
        r = self.ok({"command": ["sh", "-c", "setsid sleep 79 </dev/null >/dev/null 2>&1 & echo started"],
                     "timeout_seconds": 30, "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["stdout"]), (0, "started\n"))
        self.assertLess(time.time() - start, 20)
        self.assertEqual([args for _, args in live_processes(name) if args == "sleep 79"], ["sleep 79"])

    def test_init_in_a_group_of_its_own(self):
        # Where a systemd-style init puts itself: a group below the
        # container's. The engine still starts what it execs in the
        # container's own group, where the shell is looked for too.
        name = self.container()
        top = container_group(name)
        os.mkdir(os.path.join(top, "init.scope"))
        with open(os.path.join(top, "init.scope", "cgroup.procs"), "w") as f:
            f.write(docker("inspect", "--format", "{{.State.Pid}}", name).stdout.strip())
        for limit in (5, -1):
            resp = self.daemon.call("exec", {"command": ["echo", "hi"], "timeout_seconds": limit,
                                             "_runtime": self.runtime(name)}, timeout=vz.PROMPTLY)
            self.assertEqual((resp["result"]["returncode"], resp["result"]["stdout"]), (0, "hi\n"), resp)
        r = self.ok({"command": ["sh", "-c", "setsid sleep 78 </dev/null >/dev/null 2>&1 & sleep 50"],
                     "timeout_seconds": 2, "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["timed_out"]), (124, True))
        self.assertEqual(self.wait_gone(name, ["sleep 50", "sleep 78"]), [])
        self.assertTrue(until(lambda: run_groups(name, top) == []), run_groups(name, top))

    def test_a_shell_never_found_goes_on_and_later_runs_do_not_wait(self):
        # A client that hides the mark from the container: the shell cannot
        # be found (as where the runtime starts it outside this host).
        name = self.container()
        log = os.path.join(self.tmp, "marks")
        wrapper = os.path.join(self.bin, "docker")
        os.unlink(wrapper)
        with open(wrapper, "w") as f:
            f.write("#!/usr/bin/env python3\nimport os, sys\nargs = sys.argv[1:]\n"
                    "if args[:1] == ['exec']:\n"
                    "    open(%r, 'a').write(str(int(any('zelvo-run-' in a for a in args))))\n"
                    "os.execv(%r, [%r] + [a.replace('zelvo-run-', 'zelvo-hid-') for a in args])\n"
                    % (log, CLIENT, CLIENT))
        os.chmod(wrapper, 0o755)
        start = time.time()
        r = self.ok({"command": ["echo", "hi"], "timeout_seconds": 30, "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["stdout"]), (0, "hi\n"))
        self.assertGreater(time.time() - start, 1.5)  # it waited for the shell, then let it go
        r = self.ok({"command": ["echo", "again"], "timeout_seconds": 30, "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["stdout"]), (0, "again\n"))
        with open(log) as f:
            self.assertEqual(f.read(), "10")  # the second run had no group to wait for
        self.assertEqual(run_groups(name), [])

    def test_what_a_run_sees_of_its_group(self):
        name = self.container()
        plain = docker("exec", name, "cat", "/proc/self/cgroup").stdout
        line = [l for l in plain.splitlines() if l.startswith("0::")][0]
        # Without a time limit there is nothing a group could do: the run sees
        # the container's group, as plain docker exec does.
        r = self.ok({"command": ["cat", "/proc/self/cgroup"], "_runtime": self.runtime(name)})
        self.assertEqual(r["stdout"], plain)
        r = self.ok({"command": ["cat", "/proc/self/cgroup"], "timeout_seconds": 30, "_runtime": self.runtime(name)})
        own = [l for l in r["stdout"].splitlines() if l.startswith("0::")][0]
        self.assertTrue(own.startswith(line.rstrip("/") + "/zelvo-run-vizidu-%d-" % self.daemon.proc.pid), own)

    def test_groups_go_once_empty(self):
        name = self.container()
        top = container_group(name)
        # Killed while the container is paused: its processes die, and the
        # group goes, once the container resumes.
        run = vz.Background(lambda: self.ok({"command": ["sleep", "61"], "timeout_seconds": 4,
                                             "_runtime": self.runtime(name)}))
        self.assertTrue(until(lambda: ["sleep 61"] == [a for _, a in live_processes(name) if a == "sleep 61"]))
        docker("pause", name)
        try:
            self.assertEqual(run.join()["returncode"], 124)
        finally:
            docker("unpause", name)
        self.assertEqual(self.wait_gone(name, ["sleep 61"]), [])
        self.assertTrue(until(lambda: run_groups(name, top) == []), run_groups(name, top))
        # A normal end: what it left running keeps its group until it ends.
        r = self.ok({"command": ["sh", "-c", "sleep 6 </dev/null >/dev/null 2>&1 & echo started"],
                     "timeout_seconds": 30, "_runtime": self.runtime(name)})
        self.assertEqual(r["stdout"], "started\n")
        self.assertNotEqual(run_groups(name, top), [])
        self.assertTrue(until(lambda: run_groups(name, top) == [], 30), run_groups(name, top))

    def test_a_daemon_that_starts_removes_what_a_killed_one_left(self):
        name = self.container()
        top = container_group(name)
        os.mkdir(os.path.join(self.tmp, "gone"))
        gone = vz.Daemon(os.path.join(self.tmp, "gone"), env=self.daemon.env)
        self.addCleanup(gone.stop)
        vz.Background(lambda: gone.call("exec", {
            "command": ["sh", "-c", "setsid sleep 7 </dev/null >/dev/null 2>&1 & exec sleep 301"],
            "timeout_seconds": 600, "_runtime": self.runtime(name)}))
        self.assertTrue(until(lambda: "sleep 301" in [a for _, a in live_processes(name)]))
        left = run_groups(name, top)
        self.assertEqual([g.startswith("zelvo-run-vizidu-%d-" % gone.proc.pid) for g in left], [True])
        gone.stop()  # killed, its own clients with it: the run's watcher ends what it can
        self.assertEqual(self.wait_gone(name, ["sleep 301"]), [])
        # This daemon's first group in the container removes the other's,
        # at once or once what escaped there has ended.
        r = self.ok({"command": ["true"], "timeout_seconds": 30, "_runtime": self.runtime(name)})
        self.assertEqual(r["returncode"], 0)
        self.assertTrue(until(lambda: run_groups(name, top) == [], 30), run_groups(name, top))

    def test_probe_timeout_stops_the_probe_inside(self):
        name = self.container()
        docker("exec", name, "sh", "-c",
               "mkdir -p /opt/slow/bin && echo 'sleep 201 & sleep 202' >/opt/slow/bin/activate")
        e = self.err({"command": ["true"], "_environments": ["venv:/opt/slow"], "_runtime": self.runtime(name)})
        self.assertEqual(e["message"], "failed to activate execution environment: exit code 124")
        self.assertEqual(self.wait_gone(name, ["sleep 201", "sleep 202"]), [])

    def test_time_limit_covers_the_whole_run(self):
        name = self.container()
        docker("exec", name, "sh", "-c", "mkdir -p /opt/slow/bin && echo 'sleep 203' >/opt/slow/bin/activate")
        # The probe gets what is left of the run's limit, and stops inside the container.
        for method in ("exec", "exec.stream"):
            start = time.time()
            e = self.err({"command": ["true"], "timeout_seconds": 2, "_environments": ["venv:/opt/slow"],
                          "_runtime": self.runtime(name)}, method)
            self.assertEqual(e["message"], "failed to activate execution environment: exit code 124")
            self.assertLess(time.time() - start, 12)
        self.assertEqual(self.wait_gone(name, ["sleep 203"]), [])
        # A limit spent before anything starts is the run's failed start: the
        # engine is not asked, so an unknown container answers alike.
        for container in (name, "vz-no-such-container"):
            for method in ("exec", "exec.stream"):
                r = self.ok({"command": ["true"], "timeout_seconds": 1e-10, "_runtime": self.runtime(container)},
                            method)
                self.assertEqual(r["returncode"], 127)
                if method == "exec":
                    self.assertEqual(r["stderr"], "context deadline exceeded")

    def test_runs_leave_no_zombie(self):
        name = self.container()  # PID 1 is sleep, which reaps nothing
        for _ in range(20):
            self.assertEqual(self.ok({"command": ["true"], "_runtime": self.runtime(name)})["returncode"], 0)
        out = docker("exec", name, "ps", "-o", "stat,args").stdout.splitlines()[1:]
        self.assertEqual([line for line in out if line.startswith("Z")], [])
        self.assertEqual(run_groups(name), [])

    def test_variables_reach_the_command_exactly(self):
        name = self.container()
        docker("exec", name, "sh", "-c", "printf '#!/bin/sh\\necho \"lead $*\"\\n' >/bin/-lead && chmod +x /bin/-lead")
        rows = [
            ({}, ["env"], None),
            ({"PWD": "/nonexistent", "SHLVL": "5"}, ["env"], None),
            ({"SHLVL": "0", "ZELVO_EXEC_SHLVL": "mine"}, ["env"], None),
            ({}, ["-lead", "a"], "lead a\n"),
        ]
        for env, command, want in rows:
            with self.subTest(env=env, command=command):
                r = self.ok({"command": command, "env": env, "cwd": "/tmp", "_runtime": self.runtime(name)})
                self.assertEqual(r["returncode"], 0, r)
                if want is None:
                    got = {k: v for k, v in (line.split("=", 1) for line in r["stdout"].splitlines())
                           if k in ("PWD", "SHLVL", "ZELVO_EXEC_SHLVL", "ZELVO_EXEC_PWD")}
                    self.assertEqual(got, env)
                else:
                    self.assertEqual(r["stdout"], want)
        e = self.err({"command": ["true"], "env": {"": "v"}, "_runtime": self.runtime(name)})
        self.assertEqual((e["type"], e["message"]), ("ValueError", "exec env variable name must not be empty"))

    def test_variables_arrive_as_plain_docker_exec_gives_them(self):
        name = self.container()
        rows = [
            ({"x": "1", "w": "2", "s": "3", "IFS": ",", "PPID": "7", "OPTIND": "9", "LINENO": "5", "PS4": "+x",
              "ENV": "/e", "ZELVO_EXEC_PWD": "mine", "ZELVO_LINE": "z", "PS1": "p", "HOME": "/h",
              "PATH": "/bin:/usr/bin:/opt/x", "Q": "a 'b' $x *"}, None),
            ({"PWD": "/nonexistent", "SHLVL": "5", "_": "u", "OLDPWD": "/o", "RANDOM": "4", "M": "two\nlines"}, "/tmp"),
            ({}, None),
        ]
        for env, cwd in rows:
            with self.subTest(env=env):
                args = ["exec"] + (["--workdir", cwd] if cwd else [])
                for kv in env.items():
                    args += ["--env", "%s=%s" % kv]
                plain = docker(*args, name, "env", "-0").stdout
                params = {"command": ["env", "-0"], "env": env, "_runtime": self.runtime(name)}
                if cwd:
                    params["cwd"] = cwd
                got = self.ok(params)["stdout"]
                self.assertEqual(sorted(got.split("\0")), sorted(plain.split("\0")))

    def test_a_run_is_made_once_whatever_it_prints(self):
        name = self.container()
        refusal = ('OCI runtime exec failed: exec failed: unable to start container process: exec: "sh": '
                   'executable file not found in $PATH: unknown\n')
        command = ["sh", "-c", "echo run >> /tmp/n; printf '%%s' '%s'; exit 127" % refusal]
        r = self.ok({"command": command, "_runtime": self.runtime(name)})
        self.assertEqual((r["returncode"], r["stdout"], r["stderr"]), (127, refusal, ""))
        raw = self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": command, "_runtime": self.runtime(name)}}).encode() + b"\n")
        events = [json.loads(line) for line in raw.splitlines()]
        out = b"".join(base64.b64decode(e["data_base64"]) for e in events if e["event"] == "stdout")
        self.assertEqual((out, events[-1]["result"]["returncode"]), (refusal.encode(), 127))
        self.assertEqual(docker("exec", name, "cat", "/tmp/n").stdout, "run\nrun\n")
        # The container is still one with a shell: a time-out ends the run there.
        r = self.ok({"command": ["sleep", "444"], "timeout_seconds": 3, "_runtime": self.runtime(name)})
        self.assertEqual(r["returncode"], 124)
        self.assertEqual(self.wait_gone(name, ["sleep 444"]), [])

    def test_timed_out_and_cancelled_runs_leave_no_zombie(self):
        name = self.container()  # PID 1 is sleep, which reaps nothing
        codes = [None] * 50

        def run(i):
            params = {"command": ["sleep", "3%02d" % i], "_runtime": self.runtime(name)}
            if i % 2:
                # Long enough for the inspection on a busy machine: one that
                # the limit cuts short is an error, not a time-out.
                codes[i] = self.ok(dict(params, timeout_seconds=4))["returncode"]
                return
            with self.daemon.connect() as s:  # gone before the command starts
                s.sendall(json.dumps({"id": 1, "method": "exec", "params": params}).encode() + b"\n")
                s.shutdown(socket.SHUT_WR)
                codes[i] = json.loads(s.makefile().readline())["result"]["returncode"]

        for first in range(0, 50, 10):
            threads = [threading.Thread(target=run, args=(i,)) for i in range(first, first + 10)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(codes, [130, 124] * 25)
        self.assertEqual(self.wait_gone(name, ["sleep 3%02d" % i for i in range(50)]), [])
        out = docker("exec", name, "ps", "-o", "stat,args").stdout.splitlines()[1:]
        self.assertEqual([line for line in out if line.startswith("Z")], [])

    def test_the_watcher_alone_ends_a_run_whose_daemon_died(self):
        name = self.container()
        background = vz.Background(lambda: self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["sh", "-c", "sleep 555 & sleep 556"], "_runtime": self.runtime(name)}}).encode() + b"\n"))
        deadline = time.time() + vz.PROMPTLY
        while not {"sleep 555", "sleep 556"} <= {args for _, args in live_processes(name)}:
            self.assertLess(time.time(), deadline, "the run did not start")
            time.sleep(0.05)
        self.daemon.stop()
        background.join()
        self.assertEqual(self.wait_gone(name, ["sleep 555", "sleep 556"]), [])
        # The shell reaped what it started; only what the command itself
        # started was left to PID 1.
        out = docker("exec", name, "ps", "-o", "stat,args").stdout.splitlines()[1:]
        self.assertLessEqual(len([line for line in out if line.startswith("Z")]), 1, out)
        self.assertEqual([args for _, args in live_processes(name) if "zelvo-exec" in args], [])

    def test_image_without_a_shell(self):
        name = self.container("/busybox", "sleep", "1000000", image=shell_less_image())
        for command, code, out in ((["/busybox", "echo", "hi"], 0, "hi\n"), (["/busybox", "false"], 1, ""),
                                   (["/busybox", "sh", "-c", "echo $PWD; exit 3"], 3, "/\n")):
            with self.subTest(command=command):
                r = self.ok({"command": command, "_runtime": self.runtime(name)})
                self.assertEqual((r["returncode"], r["stdout"], r["stderr"]), (code, out, ""))
        r = self.ok({"command": ["/busybox", "env"], "env": {"PWD": "/x", "V": "v"}, "_runtime": self.runtime(name)})
        self.assertEqual(sorted(set(r["stdout"].splitlines()) & {"PWD=/x", "V=v"}), ["PWD=/x", "V=v"])
        # In a new container of that image, the first run's refusal reaches
        # no stream client.
        name = self.container("/busybox", "sleep", "1000000", image=shell_less_image())
        for command, code in ((["/busybox", "echo", "hi"], 0), (["/busybox", "false"], 1)):
            raw = self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
                "command": command, "_runtime": self.runtime(name)}}).encode() + b"\n")
            events = [json.loads(line) for line in raw.splitlines()]
            out = b"".join(base64.b64decode(e["data_base64"]) for e in events if e["event"] in ("stdout", "stderr"))
            self.assertEqual(out, b"hi\n" if code == 0 else b"")
            self.assertEqual((events[-1]["event"], events[-1]["result"]["returncode"]), ("result", code))

    def test_probe_failure_detail_from_stdout(self):
        name = self.container()
        # Without a shell in the container the engine cannot start the probe
        # and says so on standard output.
        docker("exec", name, "rm", "/bin/sh")
        e = self.err({"command": ["true"], "_environments": ["venv:/opt/venv"], "_runtime": self.runtime(name)})
        self.assertTrue(e["message"].startswith("failed to activate execution environment: OCI runtime exec failed"), e)
        self.assertIn('"sh": executable file not found', e["message"])

    def test_frozen_engine_is_answered_within_the_inspection_limit(self):
        pid = int(os.environ["VIZIDU_TEST_DOCKERD_PID"])
        name = self.container()
        os.kill(pid, signal.SIGSTOP)
        try:
            start = time.time()
            resp = self.daemon.call("node.info", {"_runtime": self.runtime(name)})
            took = time.time() - start
            # A run's own time limit bounds its container check.
            start = time.time()
            run_e = self.err({"command": ["true"], "timeout_seconds": 2, "_runtime": self.runtime(name)})
            run_took = time.time() - start
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual(state, "T", "the engine was resumed while the request waited")
        self.assertIn("error", resp, resp)
        e = resp["error"]
        self.assertEqual(e["message"], "docker inspect of container %s did not answer within 30 seconds" % name)
        self.assertLess(took, 45)
        self.assertEqual(run_e["message"], "docker inspect of container %s did not answer within 2 seconds" % name)
        self.assertLess(run_took, 12)
        # The timed-out client's group was killed: no inspection is left over.
        self.assertEqual([p for p, line in host_cmdlines() if b"inspect" in line and name.encode() in line], [])


if __name__ == "__main__":
    unittest.main()
