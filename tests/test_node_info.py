"""node.info through the real daemon, with a fake docker client first on PATH."""

import json
import os
import platform
import re
import shutil
import socket
import stat
import unittest

import vz

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# Spelled out so the machine's own /usr/local/bin/docker is never reached.
SYSTEM_PATH = "/usr/bin:/bin"
LONG_ID = "0123456789ab" + "cdef" * 13

# Container name -> (stdout, stderr, exit code) of the fake `docker inspect`.
ANSWERS = {
    "web": (json.dumps([{"Id": LONG_ID, "Name": "/web-renamed", "Config": {"Image": "nginx:1.25"},
                         "State": {"Status": "running", "Running": True, "Pid": 4242}},
                        {"Id": "second", "State": {"Running": False}}]), "", 0),
    "stopped": (json.dumps([{"Id": "short", "Config": {"Image": "busybox"},
                             "State": {"Status": "exited", "Running": False, "Pid": 0}}]), "", 0),
    "bare": (json.dumps([{"Id": 7, "Config": "busybox"}]), "", 0),
    "odd": (json.dumps([{"State": {"Status": 1, "Running": "yes", "Pid": "12"}}]), "", 0),
    "silent": ("", "", 1),
    "killed": ("", "", "kill"),
    "verbatim": ("", "  Error: engine unhappy  \n\n", 3),
    "empty": ("[]", "", 0),
    "null": ("null", "", 0),
    "garbage": ("{not json", "", 0),
    "object": ('{"Id": "x"}', "", 0),
    "scalars": ("[1]", "", 0),
}
HUGE_HEAD = "HEAD-" + "h" * (40 * 1024)
HUGE_TAIL = "t" * (40 * 1024) + "-TAIL\n"
HUGE_STDERR = HUGE_HEAD + "m" * (100 * 1024) + HUGE_TAIL


def write_answers(dir):
    os.makedirs(dir)
    answers = dict(ANSWERS, huge=("", HUGE_STDERR, 1))
    for name, (out, err, code) in answers.items():
        for suffix, text in ((".out", out), (".err", err), (".code", str(code))):
            with open(os.path.join(dir, name + suffix), "w") as f:
                f.write(text)


def description(container, id="", image="", status="", running=False, pid=0):
    return {"type": "docker", "container": container, "id": id, "image": image,
            "status": status, "running": running, "pid": pid}


class NodeInfoTest(vz.DaemonTest):
    def daemon_options(self):
        self.fake = os.path.join(self.tmp, "fake-docker")
        write_answers(self.fake)
        return {"env": vz.base_env(self.tmp, PATH=FIXTURES + ":" + SYSTEM_PATH, FAKE_DOCKER_DIR=self.fake)}

    def calls(self):
        """The fake docker's runs so far: (cwd, stdin, args) each."""
        try:
            with open(os.path.join(self.fake, "calls")) as f:
                return [tuple(line.rstrip("\n").split("|", 2)) for line in f]
        except FileNotFoundError:
            return []

    def test_host_report(self):
        params = {"_runtime": {"type": "host", "container": "web"},
                  "_environments": ["conda:base", " VENV : /opt/v "]}
        before = os.statvfs(self.daemon.data_dir)
        info = self.daemon.result("node.info", params)
        self.assertEqual(sorted(info), ["architecture", "daemon_version", "data_dir", "disk", "environments",
                                        "hostname", "node_id", "platform", "python", "runtime", "uid"])
        with open(os.path.join(self.daemon.data_dir, "node-id")) as f:
            self.assertEqual(info["node_id"], f.read().strip())
        self.assertEqual(info["hostname"], socket.gethostname())
        if platform.machine() == "x86_64":
            self.assertEqual(info["architecture"], "amd64")
            self.assertEqual(info["platform"], "linux/amd64")
        self.assertEqual(info["platform"], "linux/" + info["architecture"])
        self.assertRegex(info["python"], r"^(gcc|clang)\d+\.\d+\.\d+$")
        self.assertEqual(info["daemon_version"], vz.VERSION)
        self.assertEqual(info["uid"], os.getuid())
        self.assertEqual(info["data_dir"], self.daemon.data_dir)
        self.assertEqual(info["runtime"], {"type": "host"})
        self.assertEqual(info["environments"], [{"type": "conda", "value": "base"},
                                                {"type": "venv", "value": "/opt/v"}])

        disk = info["disk"]
        self.assertTrue(all(type(v) is int for v in disk.values()), disk)
        self.assertEqual(disk["total"], before.f_blocks * before.f_bsize)
        self.assertEqual(disk["used"] + disk["free"], disk["total"])
        # Free is what an unprivileged user may use; blocks reserved for root
        # count as used. Allow for other writers on the shared disk.
        self.assertLess(abs(disk["free"] - before.f_bavail * before.f_bsize), 256 << 20)
        if (before.f_bfree - before.f_bavail) * before.f_bsize > 1 << 30:
            self.assertGreater(abs(disk["free"] - before.f_bfree * before.f_bsize), 512 << 20)

        self.assertEqual(self.daemon.result("node.info")["runtime"], {"type": "host"})
        self.assertEqual(self.daemon.result("node.info", {"_environments": "conda:base"})["environments"], [])
        self.assertEqual(self.calls(), [], "a host runtime must never start docker")

    def test_container_descriptions(self):
        cases = {
            "web": description("web", LONG_ID[:12], "nginx:1.25", "running", True, 4242),
            "stopped": description("stopped", "short", "busybox", "exited", False, 0),
            "bare": description("bare"),
            "odd": description("odd"),
        }
        for name, want in cases.items():
            with self.subTest(name=name):
                info = self.daemon.result("node.info", {"_runtime": {"type": "docker", "container": name},
                                                        "_environments": ["uv:/srv/app:x"]})
                self.assertEqual(info["runtime"], want)
                self.assertEqual(info["environments"], [{"type": "uv", "value": "/srv/app:x"}])
        # docker reports the pid as a JSON number; it goes out as an integer.
        line = self.daemon.raw(b'{"id":1,"method":"node.info","params":{"_runtime":{"type":"docker","container":"web"}}}\n')
        self.assertIn(b'"pid":4242,', line)
        # The same through the relay a controller runs.
        relayed = vz.run(["rpc", "-socket", self.daemon.socket], env=self.daemon.env,
                         input=b'{"id":7,"method":"node.info","params":{"_runtime":{"type":"docker","container":"web"}}}\n')
        self.assertEqual((relayed.returncode, relayed.stderr), (0, b""))
        self.assertEqual(json.loads(relayed.stdout)["result"]["runtime"], cases["web"])
        self.assertEqual(self.calls(), [(os.getcwd(), "/dev/null", "inspect --type container " + name)
                                        for name in list(cases) + ["web", "web"]])

    def test_docker_failures(self):
        cut = HUGE_STDERR[:32768] + "\n[... %d bytes left out ...]\n" % (len(HUGE_STDERR) - 65536) + HUGE_STDERR[-32768:]
        cases = [
            ("ghost", "Error", "Error: No such container: ghost\n"),
            ("silent", "Error", "docker container not found: silent"),
            ("killed", "Error", "docker container not found: killed"),
            ("verbatim", "Error", "  Error: engine unhappy  \n\n"),
            ("empty", "Error", "docker inspect returned no data for empty"),
            ("null", "Error", "docker inspect returned no data for null"),
            ("object", "UnmarshalTypeError", "json: cannot decode object into an array"),
            ("scalars", "UnmarshalTypeError", "json: cannot decode number into an object"),
            ("huge", "Error", cut),
            # docker would only see the name up to the NUL, so it never starts.
            ("web\x00x", "OSError", "fork/exec %s/docker: invalid argument" % FIXTURES),
        ]
        for name, type, message in cases:
            with self.subTest(name=name):
                err = self.daemon.error("node.info", {"_runtime": {"type": "docker", "container": name}})
                err.pop("errno", None)
                self.assertEqual(err, {"type": type, "message": message})
        err = self.daemon.error("node.info", {"_runtime": {"type": "docker", "container": "garbage"}})
        self.assertEqual(err["type"], "Error")
        self.assertIn("syntax error", err["message"])
        self.assertEqual([c[2] for c in self.calls()],
                         ["inspect --type container " + c[0] for c in cases[:-1]] + ["inspect --type container garbage"])

    def test_refusals_start_no_docker(self):
        docker = lambda name: {"type": "docker", "container": name}
        cases = [
            ({"_runtime": docker("--help")}, "Error", "invalid container name: --help"),
            ({"_runtime": docker("-H")}, "Error", "invalid container name: -H"),
            ({"_runtime": "docker"}, "Error", "runtime must be an object"),
            ({"_runtime": {"type": "docker"}}, "Error", "docker runtime requires a container name"),
            ({"_runtime": {"type": "Docker", "container": "web"}}, "Error", "unsupported runtime: Docker"),
            # The runtime is checked before the environments, the environments before docker runs.
            ({"_runtime": "x", "_environments": [3]}, "Error", "runtime must be an object"),
            ({"_runtime": docker("web"), "_environments": ["conda:base", 3]}, "Error",
             "environments must be a string array"),
            ({"_runtime": docker("web"), "_environments": ["pip:x"]}, "ValueError", "invalid environment spec"),
        ]
        for params, type, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.daemon.error("node.info", params), {"type": type, "message": message})
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.daemon.result("ping")["ok"], True)

    def test_vanished_data_dir_fails_first(self):
        shutil.rmtree(self.daemon.data_dir)
        err = self.daemon.error("node.info", {"_runtime": "not an object"})
        self.assertEqual(err, {"type": "OSError", "message": "no such file or directory", "errno": "ENOENT"})


class DockerClientMissingTest(vz.VizTest):
    def inspect_error(self, path):
        daemon = self.start_daemon(env=self.home_env(PATH=path))
        return daemon.error("node.info", {"_runtime": {"type": "docker", "container": "web"}})

    def test_not_on_path(self):
        empty = os.path.join(self.tmp, "empty")  # the machine may have a docker client of its own
        os.makedirs(empty)
        self.assertEqual(self.inspect_error(empty),
                         {"type": "Error", "message": "docker command not found on node host"})

    def test_found_but_cannot_start(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        os.makedirs(os.path.join(self.tmp, "dir-first", "docker"))  # a directory is never the program
        with open(os.path.join(bindir, "docker"), "wb") as f:
            f.write(b"\x7fELF not really")
        os.chmod(os.path.join(bindir, "docker"), stat.S_IRWXU)
        path = os.path.join(self.tmp, "dir-first") + ":" + bindir + ":" + SYSTEM_PATH
        err = self.inspect_error(path)
        self.assertEqual(err["type"], "OSError")
        self.assertEqual(err["message"], "fork/exec %s/docker: exec format error" % bindir)


if __name__ == "__main__":
    unittest.main()
