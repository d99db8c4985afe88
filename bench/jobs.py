#!/usr/bin/env python3
"""Jobs through a release daemon, client and daemon (and so the monitors it
starts) pinned to CPU 0:

  - job.start of /bin/true to its end (job.start, then job.wait) against exec
    of /bin/true, interleaved in one run: the ratio of the medians;
  - job.output of a 1 GiB output read in 4 MiB pieces, events decoded from
    JSON and Base64, against host.read of the same bytes from a file: MB/s
    and the daemon's CPU time per GiB for each;
  - the resident memory of one monitor;
  - the daemon's resident memory with 1,000 running jobs (sleep), per job,
    and its CPU time over 10 quiet seconds with them;
  - the time a daemon that starts takes to find the 1,000 jobs (from its
    start until job.list answers with all of them running).

  bench/jobs.py [BUILD_DIR [start [OTHER_BUILD]]]
      BUILD_DIR defaults to build/release-bench; start runs only the first
      figure; OTHER_BUILD, the build directory of another checkout, adds its
      daemon to it, the two taking turns trip by trip
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release-bench")
ONLY = sys.argv[2] if len(sys.argv) > 2 else None
OTHER_BUILD = sys.argv[3] if len(sys.argv) > 3 else None
GIB = 1 << 30
PIECE = 4 << 20
TRIPS = 100
MANY = 1000
TICK = os.sysconf("SC_CLK_TCK")


def rpc(sock, method, params=None):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(sock)
        s.sendall(json.dumps({"id": 1, "method": method, "params": params or {}}).encode() + b"\n")
        f = s.makefile("rb")
        resp = json.loads(f.readline())
    if "error" in resp:
        raise RuntimeError("%s: %r" % (method, resp["error"]))
    return resp["result"]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def monitors(data):
    """Monitor pids: each works in its job's directory."""
    jobs = os.path.join(data, "jobs")
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.path.dirname(os.readlink("/proc/%s/cwd" % p)) == jobs:
                    found.append(int(p))
            except OSError:
                pass
    return found


class Daemon:
    def __init__(self, tmp, *flags, build=BUILD):
        self.sock = os.path.join(tmp, "s.sock")
        self.data = os.path.join(tmp, "data")
        self.started = time.time()
        self.proc = subprocess.Popen(["taskset", "-c", "0", os.path.join(build, "src", "main", "vizidu"), "serve",
                                      "-socket", self.sock, "-data-dir", self.data] + list(flags),
                                     stderr=subprocess.DEVNULL)
        while True:
            try:
                rpc(self.sock, "ping")
                self.ready = time.time()
                return
            except OSError:
                time.sleep(0.005)

    def kill(self):
        self.proc.kill()
        self.proc.wait()


def start_vs_exec(daemons):
    """daemons: (name, Daemon) pairs, taking turns trip by trip."""
    jobs, execs = {n: [] for n, _ in daemons}, {n: [] for n, _ in daemons}
    for _ in range(TRIPS):
        for name, d in daemons:
            t = time.perf_counter()
            rpc(d.sock, "exec", {"command": ["/bin/true"]})
            execs[name].append(time.perf_counter() - t)
            t = time.perf_counter()
            jid = rpc(d.sock, "job.start", {"command": ["/bin/true"]})["job_id"]
            rpc(d.sock, "job.wait", {"job_id": jid})
            jobs[name].append(time.perf_counter() - t)
    for name, _ in daemons:
        j, e = statistics.median(jobs[name]), statistics.median(execs[name])
        print("%s: job.start+wait of /bin/true: median %.2f ms; exec: %.2f ms; ratio %.2fx"
              % (name, j * 1e3, e * 1e3, j / e))


def read_gib(d, tmp):
    jid = rpc(d.sock, "job.start", {"command": ["head", "-c", str(GIB), "/dev/zero"]})["job_id"]
    rpc(d.sock, "job.wait", {"job_id": jid})
    path = os.path.join(tmp, "gib")
    with open(path, "wb") as f:
        f.truncate(GIB)
    for name in ("job.output", "host.read"):
        cpu0, t0, got, offset = cpu_seconds(d.proc.pid), time.perf_counter(), 0, 0
        while offset < GIB:
            if name == "job.output":
                r = rpc(d.sock, name, {"job_id": jid, "offset": offset, "length": PIECE})
                data, offset = base64.b64decode(r["data_base64"]), r["next_offset"]
            else:
                r = rpc(d.sock, name, {"path": path, "offset": offset, "length": PIECE})
                data = base64.b64decode(r["content_base64"])
                offset += len(data)
            got += len(data)
        took, cpu = time.perf_counter() - t0, cpu_seconds(d.proc.pid) - cpu0
        print("%-10s 1 GiB: %.0f MB/s, daemon CPU %.2f s per GiB" % (name, got / took / 1e6, cpu))
    rpc(d.sock, "job.remove", {"job_id": jid})


def many_running(tmp):
    d = Daemon(tmp)
    base = rss_kib(d.proc.pid)
    jid = rpc(d.sock, "job.start", {"command": ["sleep", "600"]})["job_id"]
    time.sleep(0.5)
    [one] = monitors(d.data)
    print("one monitor: RSS %d KiB" % rss_kib(one))
    for _ in range(MANY - 1):
        rpc(d.sock, "job.start", {"command": ["sleep", "600"]})
    time.sleep(1)
    grown = rss_kib(d.proc.pid)
    print("daemon RSS: %d KiB idle, %d KiB with %d running jobs: %.1f KiB per job"
          % (base, grown, MANY, (grown - base) / MANY))
    cpu0 = cpu_seconds(d.proc.pid)
    time.sleep(10)
    print("daemon CPU over 10 quiet seconds with %d jobs: %.2f s" % (MANY, cpu_seconds(d.proc.pid) - cpu0))
    d.kill()
    d = Daemon(tmp)
    running = len(rpc(d.sock, "job.list", {"state": "running"})["jobs"])
    print("a daemon that starts finds %d running jobs in %.2f s (start to answering)" % (running, time.time() - d.started))
    for p in monitors(d.data):
        os.kill(p, signal.SIGTERM)  # each cancels its job and records the end
    deadline = time.time() + 60
    while monitors(d.data) and time.time() < deadline:
        time.sleep(0.1)
    d.kill()


def main():
    # Monitors of the daemon this kills become ours, to reap, not init's.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVIZIDU_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "vizidu"], check=True, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, {0})
    tmp = tempfile.mkdtemp(prefix="vizidu-jobs-bench-")
    try:
        d = Daemon(tmp, "-job-output-bytes", str(2 * GIB))
        daemons = [("daemon", d)]
        if OTHER_BUILD:
            other = os.path.join(tmp, "other")
            os.mkdir(other)
            daemons.append(("other build", Daemon(other, build=OTHER_BUILD)))
        start_vs_exec(daemons)
        for _, o in daemons[1:]:
            o.kill()
        if ONLY == "start":
            d.kill()
            return
        read_gib(d, tmp)
        d.kill()
        shutil.rmtree(os.path.join(tmp, "data"))
        many_running(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break


if __name__ == "__main__":
    main()
