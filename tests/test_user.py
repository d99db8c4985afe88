"""Runs as another user (the `user` of exec, exec.stream and job.start)
through the real daemon, as root: the ids, groups, home and working directory
of a test user made for the purpose (and removed), on the host by both start
paths (into a run's control group, and without groups) and in a container
through the private engine, by exec and by job.start; the user's own
activation probe and cache entry; the error rows and their order; sessions;
and a daemon that is not root."""

import base64
import ctypes
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

import vz
import test_docker

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What a run prints of who it is and where.
WHO = "id -u; id -G; echo \"${HOME-unset} ${USER-unset} ${LOGNAME-unset} ${SHELL-unset}\"; pwd"


def job(daemon, params):
    """A job run to its end: its ended status and what it printed (each
    stream read once: the output here is small)."""
    end = daemon.result("job.wait", {"job_id": daemon.result("job.start", params)["job_id"]})
    out = [base64.b64decode(daemon.result("job.output", {"job_id": end["job_id"], "stream": s})["data_base64"]).decode()
           for s in ("stdout", "stderr")]
    return end, out[0], out[1]


def shared_dir(prefix):
    """A temporary directory every user can enter (mkdtemp makes it 0700)."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    return path


def unused_uid():
    """A uid the user database does not know."""
    uid = 3999999990
    while True:
        try:
            pwd.getpwuid(uid)
            uid -= 1
        except KeyError:
            return uid


class TestUser:
    """A user and a supplementary group of its own in the host's databases,
    made by useradd and groupadd (which lock the files against other writers)
    and removed by userdel and groupdel, with a home directory under a
    temporary directory every user can enter."""

    def __init__(self, home_parent):
        self.name = "vzu" + uuid.uuid4().hex[:10]
        self.extra = self.name + "x"
        self.home = os.path.join(home_parent, "home")
        os.mkdir(self.home)
        self._run("groupadd", self.extra)
        try:
            self._run("useradd", "-M", "-U", "-d", self.home, "-s", "/bin/sh", "-G", self.extra, self.name)
        except BaseException:
            self._run("groupdel", self.extra, check=False)
            raise
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.extra_gid = int(subprocess.run(["getent", "group", self.extra], capture_output=True, text=True,
                                            check=True).stdout.split(":")[2])
        os.chown(self.home, self.uid, self.gid)

    def remove(self):
        self._run("userdel", self.name, check=False)
        for group in (self.name, self.extra):
            self._run("groupdel", group, check=False)

    @staticmethod
    def _run(*args, check=True):
        p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        if check and p.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), p.stderr))


def without_cgroup2():
    """In a child before exec: a mount namespace of its own without the
    cgroup2 file system, so the daemon there can make no run groups."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        raise OSError(ctypes.get_errno(), "unshare")
    libc.mount(b"none", b"/", None, 0x4000 | 0x40000, None)  # MS_REC | MS_PRIVATE
    with open("/proc/self/mountinfo") as f:
        points = [m[4] for m in (l.split() for l in f) if m[m.index("-") + 1] == "cgroup2"]
    for point in points:
        if libc.umount2(point.encode(), 2) != 0:  # MNT_DETACH
            raise OSError(ctypes.get_errno(), "umount " + point)


@unittest.skipUnless(os.geteuid() == 0, "needs root to make users and switch to them")
class HostUser(vz.DaemonTest):
    @classmethod
    def setUpClass(cls):
        cls.shared = shared_dir("vizidu-user-")
        cls.addClassCleanup(shutil.rmtree, cls.shared, ignore_errors=True)
        cls.user = TestUser(cls.shared)
        cls.addClassCleanup(cls.user.remove)

    def ok(self, params, daemon=None):
        resp = (daemon or self.daemon).call("exec", params)
        self.assertNotIn("error", resp, resp)
        return resp["result"]

    def who(self):
        """What WHO prints of a run as the test user in its home."""
        u = self.user
        return "%d\n%s\n%s %s %s /bin/sh\n%s\n" % (u.uid, "%d %d" % (u.gid, u.extra_gid), u.home, u.name, u.name,
                                                   u.home)

    def test_ids_groups_home_and_cwd(self):
        for user in (self.user.name, str(self.user.uid)):
            with self.subTest(user=user):
                res = self.ok({"command": ["sh", "-c", WHO], "cwd": "~", "user": user})
                self.assertEqual((res["returncode"], res["stdout"], res["cwd"]), (0, self.who(), self.user.home))
        # Real, effective, saved and file-system ids all the user's.
        res = self.ok({"command": ["grep", "-E", "^(Uid|Gid|Groups):", "/proc/self/status"], "user": self.user.name})
        u = self.user
        self.assertEqual(res["stdout"], "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nGroups:\t%d %d \n" % (
            (u.uid,) * 4 + (u.gid,) * 4 + tuple(sorted((u.gid, u.extra_gid)))))
        # The run's own variables win over the entry's.
        res = self.ok({"command": ["sh", "-c", "echo $HOME $SHELL"], "env": {"HOME": "/x"}, "user": u.name})
        self.assertEqual(res["stdout"], "/x /bin/sh\n")
        # Absent or null: the daemon's own user, as always.
        for params in ({}, {"user": None}):
            res = self.ok(dict(params, command=["id", "-u"]))
            self.assertEqual(res["stdout"], "0\n")
        # exec.stream too.
        raw = self.daemon.raw(json.dumps({"id": 1, "method": "exec.stream", "params": {
            "command": ["id", "-u"], "user": u.name}}).encode() + b"\n")
        events = [json.loads(line) for line in raw.splitlines()]
        self.assertEqual(events[-1]["result"]["returncode"], 0)
        self.assertEqual(b"".join(base64.b64decode(e["data_base64"]) for e in events if e["event"] == "stdout"),
                         b"%d\n" % u.uid)

    def test_a_job_runs_as_the_user(self):
        target = os.path.join(self.shared, "root-owned-for-a-job")
        with open(target, "w") as f:
            f.write("root\n")
        os.chmod(target, 0o644)
        self.addCleanup(os.unlink, target)
        end, out, err = job(self.daemon, {"command": ["sh", "-c", WHO + "; echo more >>" + target], "cwd": "~",
                                          "user": self.user.name})
        self.assertEqual((end["cwd"], out), (self.user.home, self.who()))
        self.assertNotEqual(end["returncode"], 0)
        self.assertIn("ermission denied", err)
        with open(target) as f:
            self.assertEqual(f.read(), "root\n")
        # Checked as exec checks it, before anything starts.
        err = self.daemon.error("job.start", {"command": ["true"], "user": "vizidu-no-such-user"})
        self.assertEqual((err["type"], err["message"]), ("KeyError", "unknown user: vizidu-no-such-user"))
        self.assertEqual([j["job_id"] for j in self.daemon.result("job.list")["jobs"]], [end["job_id"]])

    def test_uid_without_an_entry(self):
        uid = unused_uid()
        res = self.ok({"command": ["sh", "-c", WHO], "user": str(uid), "cwd": "/"})
        self.assertEqual(res["stdout"], "%d\n%d\nunset unset unset unset\n/\n" % (uid, uid))

    def test_run_cannot_write_what_root_can(self):
        target = os.path.join(self.shared, "root-owned")
        with open(target, "w") as f:
            f.write("root\n")
        os.chmod(target, 0o644)
        self.addCleanup(os.unlink, target)
        write = ["sh", "-c", "echo more >>" + target]
        res = self.ok({"command": write, "user": self.user.name})
        self.assertNotEqual(res["returncode"], 0)
        self.assertIn("ermission denied", res["stderr"])
        with open(target) as f:
            self.assertEqual(f.read(), "root\n")
        # Nor can it take root back: its saved id is its own too.
        res = self.ok({"command": [vz.PYTHON_FOR_ANY_USER, "-c", "import os; os.setresuid(0, 0, 0)"], "user": self.user.name})
        self.assertNotEqual(res["returncode"], 0)
        self.assertIn("PermissionError", res["stderr"])
        self.assertEqual(self.ok({"command": write})["returncode"], 0)

    def test_probe_runs_as_the_user_and_its_entry_is_its_own(self):
        venv = os.path.join(self.shared, "venv")
        os.makedirs(os.path.join(venv, "bin"))
        count = os.path.join(self.shared, "probes")
        with open(count, "w"):
            pass
        os.chmod(count, 0o666)
        self.addCleanup(shutil.rmtree, venv)
        self.addCleanup(os.unlink, count)
        with open(os.path.join(venv, "bin", "activate"), "w") as f:
            f.write('PROBED_AS="$(id -u) $HOME"; export PROBED_AS; id -u >>%s\n' % count)
        params = {"command": ["sh", "-c", "echo $PROBED_AS"], "_environments": ["venv:" + venv], "cwd": "/"}
        want = {None: "0 %s\n" % self.tmp, self.user.name: "%d %s\n" % (self.user.uid, self.user.home)}
        for _ in range(2):
            for user, out in want.items():
                with self.subTest(user=user):
                    self.assertEqual(self.ok(dict(params, user=user))["stdout"], out)
        with open(count) as f:
            self.assertEqual(f.read(), "0\n%d\n" % self.user.uid)  # one probe each, then their own entries

    def test_session_setup_runs_as_the_daemon(self):
        marker = os.path.join(self.tmp, "setup-ran-as")
        res = self.ok({"command": ["id", "-u"], "user": self.user.name,
                       "_env": {"name": "s", "runtime": {}, "setup": "id -u >" + marker}})
        self.assertEqual(res["stdout"], "%d\n" % self.user.uid)
        with open(marker) as f:
            self.assertEqual(f.read(), "0\n")

    def test_errors_in_their_place(self):
        bad = "user must be a non-empty string"
        cases = [
            ({"user": 5}, "ValueError", bad),
            ({"user": ""}, "ValueError", bad),
            ({"user": ["root"]}, "ValueError", bad),
            ({"user": "vizidu-no-such-user"}, "KeyError", "unknown user: vizidu-no-such-user"),
            ({"user": "4294967295"}, "KeyError", "unknown user: 4294967295"),
            # After the variables, before the time limit.
            ({"user": 5, "env": 5}, "Error", "exec env must be an object"),
            ({"user": 5, "timeout": 1}, "ValueError", bad),
            ({"user": "vizidu-no-such-user", "timeout_seconds": 0}, "KeyError", "unknown user: vizidu-no-such-user"),
        ]
        marker = os.path.join(self.tmp, "ran")
        for params, kind, message in cases:
            with self.subTest(params=params):
                resp = self.daemon.call("exec", dict(params, command=["touch", marker]))
                self.assertEqual((resp["error"]["type"], resp["error"]["message"]), (kind, message))
        # A missing working directory comes first.
        resp = self.daemon.call("exec", {"command": ["true"], "cwd": "/nonexistent", "user": "vizidu-no-such-user"})
        self.assertEqual(resp["error"]["type"], "OSError")
        self.assertFalse(os.path.exists(marker))

    def test_without_run_groups(self):
        tmp = os.path.join(self.tmp, "without-groups")
        os.mkdir(tmp)
        daemon = vz.Daemon(tmp, popen_options={"preexec_fn": without_cgroup2})
        self.addCleanup(daemon.stop)
        self.assertIsNone(daemon.run_groups)
        res = self.ok({"command": ["sh", "-c", WHO], "cwd": "~", "user": self.user.name}, daemon)
        self.assertEqual(res["stdout"], self.who())


@unittest.skipUnless(os.geteuid() == 0, "needs root to start a daemon as another user")
class NotRoot(vz.VizTest):
    """A daemon running as nobody (from a copy of the binary that user can
    reach, as vz.Daemon makes it)."""

    def test_only_its_own_user(self):
        os.chown(self.tmp, 65534, 65534)
        daemon = self.start_daemon(env=vz.base_env(self.tmp),
                                   popen_options={"user": 65534, "group": 65534, "cwd": self.tmp})
        name = pwd.getpwuid(65534).pw_name
        for user in (name, "65534"):
            with self.subTest(user=user):
                res = daemon.result("exec", {"command": ["id", "-u"], "user": user})
                self.assertEqual((res["returncode"], res["stdout"]), (0, "65534\n"))
        for user in ("root", "0", str(unused_uid())):
            with self.subTest(user=user):
                err = daemon.error("exec", {"command": ["true"], "user": user})
                self.assertEqual((err["type"], err["message"]),
                                 ("RuntimeError", "cannot run as %s: the daemon is not root" % user))
        err = daemon.error("exec", {"command": ["true"], "user": "vizidu-no-such-user"})
        self.assertEqual((err["type"], err["message"]), ("KeyError", "unknown user: vizidu-no-such-user"))


@unittest.skipIf(test_docker.ENGINE is None and not os.environ.get("VIZIDU_REQUIRE_DOCKER"), "no private docker engine")
@unittest.skipUnless(os.geteuid() == 0, "needs root")
class ContainerUser(vz.DaemonTest):
    """The user is the engine's to resolve: one made in the container's own
    databases for the test."""

    def daemon_options(self):
        if test_docker.ENGINE is None:
            self.fail("VIZIDU_REQUIRE_DOCKER is set but no engine was started")
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink(test_docker.CLIENT, os.path.join(bin_dir, "docker"))
        return {"env": vz.base_env(self.tmp, PATH=bin_dir + ":" + SYSTEM_PATH, DOCKER_HOST=test_docker.ENGINE)}

    def setUp(self):
        super().setUp()
        self.name = "vz-" + uuid.uuid4().hex[:12]
        test_docker.docker("run", "-d", "--network", "none", "--name", self.name, test_docker.IMAGE,
                           "sleep", "1000000")
        self.addCleanup(test_docker.docker, "rm", "-f", self.name, check=False)
        test_docker.docker("exec", self.name, "sh", "-c",
                           "echo app:x:4242:4242:app:/home/app:/bin/sh >>/etc/passwd; echo app:x:4242: >>/etc/group; "
                           "echo extra:x:4343:app >>/etc/group; mkdir -p /home/app /opt/probe/bin; "
                           "echo 'PROBED_AS=$(id -u); export PROBED_AS' >/opt/probe/bin/activate")

    def ok(self, params):
        resp = self.daemon.call("exec", dict(params, _runtime={"type": "docker", "container": self.name}))
        self.assertNotIn("error", resp, resp)
        return resp["result"]

    def test_ids_groups_home_and_probe(self):
        res = self.ok({"command": ["sh", "-c", "id -u; id -G; echo $HOME"], "user": "app"})
        self.assertEqual((res["returncode"], res["stdout"]), (0, "4242\n4242 4343\n/home/app\n"))
        # The activation probe runs as the user too, its entry apart from root's.
        probe = {"command": ["sh", "-c", "echo $PROBED_AS"], "_environments": ["venv:/opt/probe"]}
        for user, out in ((None, "0\n"), ("app", "4242\n"), (None, "0\n")):
            with self.subTest(user=user):
                self.assertEqual(self.ok(dict(probe, user=user))["stdout"], out)
        # A user that looks like an option is a user all the same.
        res = self.ok({"command": ["true"], "user": "-x"})
        self.assertNotEqual(res["returncode"], 0)
        self.assertIn("unable to find user -x", res["stdout"] + res["stderr"])

    def test_a_job_runs_as_the_user(self):
        end, out, _ = job(self.daemon, {"command": ["sh", "-c", "id -u; id -G; echo $HOME"], "user": "app",
                                        "_runtime": {"type": "docker", "container": self.name}})
        self.assertEqual((end["returncode"], out), (0, "4242\n4242 4343\n/home/app\n"))

    def test_time_out_stops_the_users_run_inside(self):
        res = self.ok({"command": ["sh", "-c", "sleep 1001 & sleep 1002"], "user": "app", "timeout_seconds": 3})
        self.assertEqual((res["returncode"], res.get("timed_out")), (124, True))
        deadline = time.time() + 20
        while True:
            left = [a for _, a in test_docker.live_processes(self.name) if a in ("sleep 1001", "sleep 1002")]
            if not left or time.time() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
