"""The Debian package, installed for real: its contents, `dpkg -i`, the daemon
run as its unit says, a ping through the installed relay from an ssh login as
root, and `dpkg --purge` leaving nothing behind. Changes the system: run it as
root on a machine without vizidu installed (scripts/test-package does)."""

import json
import os
import pwd
import shlex
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ssh  # noqa: E402  (its private sshd)
import vz  # noqa: E402

DEB = None  # set from the command line
UNIT = "/lib/systemd/system/vizidu.service"
DATA_DIR = "/root/.local/share/vizidu"
SOCKET = DATA_DIR + "/vizidu.sock"
# What systemd gives a system service.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Where installing, running and purging could leave traces.
WATCHED = ["/etc/systemd", "/lib/systemd/system", "/usr/bin", "/usr/share/man/man1", "/usr/share/doc",
           "/var/lib/systemd/deb-systemd-helper-enabled", "/var/lib/systemd/deb-systemd-helper-masked", "/root"]


def run(*args, **options):
    return subprocess.run(list(args), capture_output=True, text=True, **options)


def snapshot():
    found = set()
    for root in WATCHED:
        for dirpath, dirnames, filenames in os.walk(root):
            if dirpath == "/root":  # only what the service writes there
                dirnames[:] = [d for d in dirnames if d == ".local"]
                filenames = []
            found.update(os.path.join(dirpath, name) for name in dirnames + filenames)
    return found


def systemd_running():
    return os.path.isdir("/run/systemd/system")


def unit_settings(path):
    """The [Service] settings of a unit file, each name mapped to its values."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                settings.setdefault(name, []).append(value)
    return settings


def ping_over_ssh(tmp):
    """`ssh root@NODE vizidu rpc`, no flags, through a private sshd with its
    files in tmp: the login's own environment has to lead the relay to the
    service's socket."""
    sshd = test_ssh.Sshd(tmp)
    try:
        proc = sshd.ssh(["vizidu", "rpc"])
        out, err = proc.communicate(b'{"id":1,"method":"ping"}\n', timeout=120)
        return proc.returncode, out.decode(), err.decode()
    finally:
        sshd.stop()


class Package(vz.VizTest):
    tmp_prefix = "vizidu-package-"

    def test_install_run_purge(self):
        self.assertNotEqual(run("dpkg-query", "-W", "-f=${Status}", "vizidu").stdout, "install ok installed",
                            "vizidu is installed already; this test purges it")
        self.assertFalse(os.path.exists(DATA_DIR), "%s exists; purging would remove it" % DATA_DIR)
        version = run("dpkg-deb", "-f", DEB, "Version").stdout.strip()
        self.check_contents()
        before = snapshot()
        out = run("dpkg", "-i", DEB)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        try:
            self.assertTrue(os.path.islink("/etc/systemd/system/multi-user.target.wants/vizidu.service"))
            # Complaints about other units of the machine are not ours to judge.
            out = run("systemd-analyze", "verify", UNIT)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual([line for line in out.stderr.splitlines() if "vizidu" in line], [])
            self.check_serving(version)
        finally:
            out = run("dpkg", "--purge", "vizidu")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        out = run("dpkg", "-s", "vizidu")
        self.assertNotEqual(out.returncode, 0, out.stdout)  # not even its configuration is known
        after = snapshot()
        self.assertEqual((sorted(after - before), sorted(before - after)), ([], []))

    def check_contents(self):
        listing = run("dpkg-deb", "-c", DEB).stdout.splitlines()
        files = {line.split()[-1].lstrip("."): line.split()[0] for line in listing if not line.startswith("d")}
        self.assertEqual(files, {
            "/usr/bin/vizidu": "-rwxr-xr-x",
            UNIT: "-rw-r--r--",
            "/usr/share/man/man1/vizidu.1.gz": "-rw-r--r--",
            "/usr/share/doc/vizidu/README.md.gz": "-rw-r--r--",
            "/usr/share/doc/vizidu/changelog.gz": "-rw-r--r--",
            "/usr/share/doc/vizidu/copyright": "-rw-r--r--",
        })
        depends = run("dpkg-deb", "-f", DEB, "Depends").stdout
        for library in ("libc6", "libsqlite3-0", "libssl3", "libstdc++6"):
            self.assertIn(library, depends)

    def check_serving(self, version):
        daemon = None
        if systemd_running():
            # The package's postinst started the service.
            deadline = time.time() + 30
            while run("systemctl", "is-active", "vizidu.service").stdout.strip() != "active":
                self.assertLess(time.time(), deadline, run("systemctl", "status", "vizidu.service").stdout)
                time.sleep(0.1)
        else:
            daemon = self.start_as_the_unit_says()
        try:
            deadline = time.time() + 30
            while not os.path.exists(SOCKET) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(stat.S_IMODE(os.lstat(SOCKET).st_mode), 0o600)
            status, stdout, stderr = ping_over_ssh(self.tmp)
            self.assertEqual((status, stderr), (0, ""), stdout)
            result = json.loads(stdout)["result"]
            self.assertEqual((result["ok"], result["version"]), (True, version))
            with open(os.path.join(DATA_DIR, "node-id")) as f:
                self.assertEqual(result["node_id"], f.read().strip())
        finally:
            if daemon is not None:
                os.kill(daemon.pid, signal.SIGTERM)  # what systemd sends on stop
                daemon.wait(timeout=30)

    def start_as_the_unit_says(self):
        settings = unit_settings(UNIT)
        user = pwd.getpwnam(settings["User"][0])
        self.assertEqual(user.pw_uid, os.getuid(), "this test runs the unit's user only as itself")
        env = {"PATH": SERVICE_PATH}
        for assignment in settings.get("Environment", []):
            for word in shlex.split(assignment):
                name, value = word.split("=", 1)
                env[name] = value
        cwd = settings.get("WorkingDirectory", ["/"])[0].replace("~", user.pw_dir, 1)
        return subprocess.Popen(shlex.split(settings["ExecStart"][0]), env=env, cwd=cwd,
                                stdin=subprocess.DEVNULL, start_new_session=True)


if __name__ == "__main__":
    DEB = sys.argv.pop(1)
    unittest.main()
