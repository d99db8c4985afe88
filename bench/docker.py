#!/usr/bin/env python3
"""Container runs through the daemon against the docker client run directly,
on a private engine (scripts/docker-engine), client and daemon pinned to CPU 0:

  - exec ["true"] in a container: median round trip through the socket against
    `docker exec C true`;
  - exec.stream of 256 MiB from the container, events decoded from JSON and
    Base64, against `docker exec C head -c 256M /dev/zero | cat`.

Then what a run's control group costs the daemon: its CPU time (all its
threads, from /proc/PID/stat; its docker clients are not counted) per
exec ["true"] with a time limit (so that the run gets a group), one run after
another and 40 at once, in an idle container and in one with 2,000
processes, for the daemon and for the same binary started where it can make
no group (cgroup2 unmounted in a mount namespace of its own). Needs root.

  bench/docker.py [BUILD_DIR [trips|cpu [OTHER_BUILD]]]
      BUILD_DIR defaults to build/release-bench (one that exists is used as
      it is configured); trips or cpu runs only those figures; OTHER_BUILD, a
      build directory of another checkout, adds its daemon to the CPU figures
"""

import base64
import json
import threading
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release-bench")
STREAM_BYTES = 256 << 20
ROUNDS = 3
TRIPS = 40
ONLY = sys.argv[2] if len(sys.argv) > 2 else None
OTHER_BUILD = sys.argv[3] if len(sys.argv) > 3 else None
CPU_ROUNDS = 3


def rpc(sock_path, method, params):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock_path)
        s.sendall(json.dumps({"id": 1, "method": method, "params": params}).encode() + b"\n")
        f = s.makefile("rb")
        if method != "exec.stream":
            return json.loads(f.readline())
        total = 0
        for line in f:
            ev = json.loads(line)
            if ev["event"] == "stdout":
                total += len(base64.b64decode(ev["data_base64"]))
            elif ev["event"] in ("result", "error"):
                return total, ev


def median_seconds(fn, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def daemon_cpu_seconds(pid):
    """User and system time of every thread of process pid, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_daemon(binary, env, sock, data, groups):
    """A release daemon; without groups it runs with the cgroup2 file system
    unmounted in a mount namespace of its own, as bench/run_groups.sh does."""
    cmd = [binary, "serve", "-socket", sock, "-data-dir", data]
    if not groups:
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f if " - cgroup2 " in line]
        if len(mounts) != 1:
            sys.exit("cannot start a daemon without groups: %d cgroup2 mounts" % len(mounts))
        cmd = ["unshare", "--mount", "sh", "-c", 'umount "$0" && exec "$@"', *mounts, *cmd]
    p = subprocess.Popen(cmd, env=env, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    # unshare and sh exec, so p.pid is the daemon's own.
    return p


def cpu_per_run(sock, pid, runtime, at_once, runs):
    """Milliseconds of daemon CPU per exec ["true"] with a time limit."""
    params = {"command": ["true"], "timeout_seconds": 60, "_runtime": runtime}

    def one():
        r = rpc(sock, "exec", params)["result"]
        assert r["returncode"] == 0, r

    before = daemon_cpu_seconds(pid)
    for _ in range(runs // at_once):
        threads = [threading.Thread(target=one) for _ in range(at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return (daemon_cpu_seconds(pid) - before) * 1e3 / runs


def cpu_figures(client, env, image, tmp):
    """Daemon CPU per run with and without groups (and of OTHER_BUILD's
    daemon, with groups), idle and busy container: the median of
    CPU_ROUNDS rounds of 80 runs, the daemons taking turns in each."""
    subprocess.run([client, "run", "-d", "--network", "none", "--name", "bench-busy", image, "sh", "-c",
                    "i=0; while [ $i -lt 2000 ]; do sleep 1000000 & i=$((i+1)); done; wait"],
                   check=True, stdout=subprocess.DEVNULL)
    pid = subprocess.run([client, "inspect", "--format", "{{.State.Pid}}", "bench-busy"], check=True,
                         capture_output=True, text=True).stdout.strip()
    for _ in range(600):
        with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
            if len(f.read().split()) >= 2000:
                break
        time.sleep(0.1)
    binary = os.path.join(BUILD, "src", "main", "vizidu")
    kinds = [("groups", binary, True), ("no groups", binary, False)]
    if OTHER_BUILD:
        kinds.append(("other build", os.path.join(OTHER_BUILD, "src", "main", "vizidu"), True))
    daemons = {}
    try:
        for i, (name, path, groups) in enumerate(kinds):
            sock = os.path.join(tmp, "cpu-%d.sock" % i)
            daemons[name] = start_daemon(path, env, sock, os.path.join(tmp, "cpu-data-%d" % i), groups), sock
        for container in ("bench", "bench-busy"):
            runtime = {"type": "docker", "container": container}
            for name, (p, sock) in daemons.items():
                rpc(sock, "exec", {"command": ["true"], "timeout_seconds": 60, "_runtime": runtime})  # warm
            for at_once in (1, 40):
                rounds = {name: [] for name in daemons}
                for _ in range(CPU_ROUNDS):
                    for name, (p, sock) in daemons.items():
                        rounds[name].append(cpu_per_run(sock, p.pid, runtime, at_once, 80))
                row = {name: statistics.median(ms) for name, ms in rounds.items()}
                print(f"daemon CPU per run, {'2000 processes' if container == 'bench-busy' else 'idle container'}, "
                      f"{'serial' if at_once == 1 else '40 at once'}: "
                      + ", ".join(f"{name} {ms:.2f} ms" for name, ms in row.items())
                      + f"; groups / no groups {row['groups'] / row['no groups']:.2f}")
                sys.stdout.flush()
    finally:
        for p, _ in daemons.values():
            p.kill()
            p.wait()
            remove_host_groups(p.pid)


def remove_host_groups(pid):
    """The (empty) run groups a killed daemon left below its group."""
    with open("/proc/self/cgroup") as f:
        own = [line[3:].strip() for line in f if line.startswith("0::")]
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f if " - cgroup2 " in line]
    if not own or not mounts:
        return
    base = mounts[0] + own[0].rstrip("/")
    for name in os.listdir(base):
        if name.startswith("vizidu-%d-" % pid):
            for sub in os.listdir(os.path.join(base, name)):
                if os.path.isdir(os.path.join(base, name, sub)):
                    try_rmdir(os.path.join(base, name, sub))
            try_rmdir(os.path.join(base, name))


def try_rmdir(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


def main():
    # A build directory that exists is used as it is configured (another
    # checkout's, to measure it against this one).
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVIZIDU_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "vizidu"], check=True, stdout=subprocess.DEVNULL)
    every_cpu = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {0})
    tmp = tempfile.mkdtemp(prefix="vizidu-bench-")
    engine = os.path.join(tmp, "engine")
    daemons = []
    try:
        out = subprocess.run([os.path.join(ROOT, "scripts", "docker-engine"), "start", engine], check=True,
                             capture_output=True, text=True).stdout
        env = dict(os.environ)
        env.update(line.split("=", 1) for line in out.splitlines())
        client = env["VIZIDU_TEST_DOCKER_CLIENT"]
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        os.symlink(client, os.path.join(bindir, "docker"))
        env["PATH"] = bindir + ":" + env["PATH"]
        os.environ.update(DOCKER_HOST=env["DOCKER_HOST"])
        subprocess.run([client, "run", "-d", "--network", "none", "--name", "bench",
                        env["VIZIDU_TEST_DOCKER_IMAGE"], "sleep", "1000000"], check=True, stdout=subprocess.DEVNULL)
        if ONLY != "cpu":
            daemons = round_trips(client, env, tmp)
        # CPU time is what counts here: the daemons and their clients spread.
        os.sched_setaffinity(0, every_cpu)
        if ONLY != "trips":
            cpu_figures(client, env, env["VIZIDU_TEST_DOCKER_IMAGE"], tmp)
    finally:
        for daemon in daemons:
            daemon.kill()
            daemon.wait()
            remove_host_groups(daemon.pid)
        subprocess.run([os.path.join(ROOT, "scripts", "docker-engine"), "stop", engine])
        shutil.rmtree(tmp, ignore_errors=True)


def round_trips(client, env, tmp):
    """The pinned rounds against the docker client run directly (and, with
    OTHER_BUILD, its daemon's trips, taking turns); returns the daemons."""
    builds = [("daemon", BUILD)] + ([("other build", OTHER_BUILD)] if OTHER_BUILD else [])
    daemons, socks = [], {}
    for i, (name, build) in enumerate(builds):
        sock = os.path.join(tmp, "vizidu-%d.sock" % i)
        daemons.append(subprocess.Popen(["taskset", "-c", "0", os.path.join(build, "src", "main", "vizidu"), "serve",
                                         "-socket", sock, "-data-dir", os.path.join(tmp, "data-%d" % i)], env=env))
        socks[name] = sock
        for _ in range(200):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
    runtime = {"type": "docker", "container": "bench"}
    for sock in socks.values():
        assert rpc(sock, "exec", {"command": ["true"], "_runtime": runtime})["result"]["returncode"] == 0

    def direct_true():
        subprocess.run([client, "exec", "bench", "true"], check=True)

    def trip(sock, limited):  # a time limit: the run gets a control group
        extra = {"timeout_seconds": 60} if limited else {}
        return lambda: rpc(sock, "exec", {"command": ["true"], "_runtime": runtime, **extra})

    def direct_stream():
        p = subprocess.Popen(f"{client} exec bench head -c {STREAM_BYTES} /dev/zero | cat", shell=True,
                             stdout=subprocess.PIPE)
        total = 0
        while chunk := p.stdout.read(1 << 16):
            total += len(chunk)
        p.wait()
        assert total == STREAM_BYTES, total

    def daemon_stream():
        total, ev = rpc(socks["daemon"], "exec.stream", {"command": ["head", "-c", str(STREAM_BYTES), "/dev/zero"],
                                                         "_runtime": runtime})
        assert total == STREAM_BYTES and ev["result"]["returncode"] == 0, (total, ev)

    # Request by request in turn, so that a machine whose speed shifts
    # shifts them all alike.
    kinds = {"direct": direct_true}
    for name, sock in socks.items():
        kinds[name] = trip(sock, False)
        kinds[name + " with a time limit"] = trip(sock, True)
    for r in range(1, ROUNDS + 1):
        times = {kind: [] for kind in kinds}
        for _ in range(TRIPS):
            for kind, fn in kinds.items():
                times[kind].append(median_seconds(fn, 1))
        medians = {kind: statistics.median(t) for kind, t in times.items()}
        print(f"round {r}: exec true, medians of {TRIPS}: "
              + ", ".join(f"{kind} {m * 1e3:.1f} ms ({m / medians['direct']:.2f})" for kind, m in medians.items()))
        d = median_seconds(direct_stream, 3)
        v = median_seconds(daemon_stream, 3)
        mb = STREAM_BYTES / 1e6
        print(f"round {r}: 256 MiB: direct {mb / d:.0f} MB/s, daemon {mb / v:.0f} MB/s, "
              f"ratio (time) {v / d:.2f}")
        sys.stdout.flush()
    return daemons


if __name__ == "__main__":
    main()
