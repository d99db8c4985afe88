"""`cmake --install` of the build tree into a DESTDIR: what lands where, and
that the unit, the man page and the package version pass their own tools."""

import os
import re
import stat
import subprocess
import unittest

import vz

BUILD_DIR = os.environ.get("VIZIDU_BUILD_DIR", os.path.join(vz.ROOT, "build", "test"))


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        return re.search(r"^%s:\w+=(.*)$" % name, f.read(), re.M).group(1)


class Install(vz.VizTest):
    @classmethod
    def setUpClass(cls):
        cls.dest = cls.class_tmp("vizidu-install-")
        env = dict(os.environ, DESTDIR=cls.dest)
        subprocess.run(["cmake", "--install", BUILD_DIR], env=env, check=True, stdout=subprocess.DEVNULL)
        cls.prefix = cache_value("CMAKE_INSTALL_PREFIX")
        cls.unit = cls.path("lib/systemd/system/vizidu.service")
        cls.man = cls.path("share/man/man1/vizidu.1")

    @classmethod
    def path(cls, relative):
        """Where a file below the configured prefix lands inside DESTDIR."""
        return os.path.join(cls.dest, cls.prefix.lstrip("/"), relative)

    def test_files_and_modes(self):
        for relative, mode in [("bin/vizidu", 0o755), ("share/man/man1/vizidu.1", 0o644),
                               ("lib/systemd/system/vizidu.service", 0o644),
                               ("share/doc/vizidu/README.md", 0o644), ("share/doc/vizidu/LICENSE", 0o644)]:
            with self.subTest(relative):
                st = os.stat(self.path(relative))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        out = subprocess.run([self.path("bin/vizidu"), "rpc", "-h"], capture_output=True)
        self.assertIn(b"unix socket path", out.stderr)

    def test_unit_starts_the_installed_binary_and_verifies(self):
        with open(self.unit) as f:
            unit = f.read()
        exec_start = os.path.join(self.prefix, "bin", "vizidu") + " serve"
        self.assertIn("\nExecStart=%s\n" % exec_start, unit)
        for setting in ("Restart=on-failure", "KillMode=control-group", "Delegate=yes", "Environment=HOME=/root", "User=root"):
            self.assertIn("\n%s\n" % setting, unit)
        # systemd-analyze checks that ExecStart names an executable, so point it
        # into DESTDIR; the installed package's unit is verified as it is.
        copy = os.path.join(self.dest, "vizidu.service")
        with open(copy, "w") as f:
            f.write(unit.replace("ExecStart=" + self.prefix, "ExecStart=" + self.path("").rstrip("/")))
        out = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))

    def test_man_page_renders_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        out = subprocess.run(["man", "--warnings", "-l", self.man], capture_output=True, text=True, env=env)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "COMMANDS", "METHODS", "AUDIT TRAIL", "STREAM PROTOCOL", "ENVIRONMENT",
                        "FILES", "EXIT STATUS", "EXAMPLES"):
            self.assertRegex(out.stdout, r"(?m)^%s$" % heading)
        self.assertIn("vizidu " + vz.VERSION, out.stdout)
        self.assertIn("ssh root@node vizidu rpc", out.stdout)
        self.assertIn("systemctl edit vizidu", out.stdout)
        self.assertIn("ExecStart=%s serve -audit -" % os.path.join(self.prefix, "bin", "vizidu"), out.stdout)

    def test_debian_changelog_carries_the_project_version(self):
        with open(os.path.join(vz.ROOT, "debian", "changelog")) as f:
            self.assertEqual(re.match(r"vizidu \(([^)]*)\)", f.read()).group(1), vz.VERSION)


if __name__ == "__main__":
    unittest.main()
