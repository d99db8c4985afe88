#!/usr/bin/env python3
"""Container runs through the daemon against the docker client run directly,
on a private engine (scripts/docker-engine), client and daemon pinned to CPU 0:

  - exec ["true"] in a container: median round trip through the socket against
    `docker exec C true`;
  - exec.stream of 256 MiB from the container, events decoded from JSON and
    Base64, against `docker exec C head -c 256M /dev/zero | cat`.

  bench/docker.py [BUILD_DIR]      (default build/release-bench)
"""

import base64
import json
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
TRIPS = 25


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


def main():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVIZIDU_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "vizidu"], check=True, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, {0})
    tmp = tempfile.mkdtemp(prefix="vizidu-bench-")
    engine = os.path.join(tmp, "engine")
    daemon = None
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
        sock = os.path.join(tmp, "vizidu.sock")
        daemon = subprocess.Popen(["taskset", "-c", "0", os.path.join(BUILD, "src", "main", "vizidu"), "serve",
                                   "-socket", sock, "-data-dir", os.path.join(tmp, "data")], env=env)
        for _ in range(200):
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        runtime = {"type": "docker", "container": "bench"}
        assert rpc(sock, "exec", {"command": ["true"], "_runtime": runtime})["result"]["returncode"] == 0

        def direct_true():
            subprocess.run([client, "exec", "bench", "true"], check=True)

        def daemon_true():
            rpc(sock, "exec", {"command": ["true"], "_runtime": runtime})

        def direct_stream():
            p = subprocess.Popen(f"{client} exec bench head -c {STREAM_BYTES} /dev/zero | cat", shell=True,
                                 stdout=subprocess.PIPE)
            total = 0
            while chunk := p.stdout.read(1 << 16):
                total += len(chunk)
            p.wait()
            assert total == STREAM_BYTES, total

        def daemon_stream():
            total, ev = rpc(sock, "exec.stream", {"command": ["head", "-c", str(STREAM_BYTES), "/dev/zero"],
                                                  "_runtime": runtime})
            assert total == STREAM_BYTES and ev["result"]["returncode"] == 0, (total, ev)

        for r in range(1, ROUNDS + 1):
            d = median_seconds(direct_true, TRIPS)
            v = median_seconds(daemon_true, TRIPS)
            print(f"round {r}: exec true: direct {d * 1e3:.1f} ms, daemon {v * 1e3:.1f} ms, ratio {v / d:.2f}")
            d = median_seconds(direct_stream, 3)
            v = median_seconds(daemon_stream, 3)
            mb = STREAM_BYTES / 1e6
            print(f"round {r}: 256 MiB: direct {mb / d:.0f} MB/s, daemon {mb / v:.0f} MB/s, "
                  f"ratio (time) {v / d:.2f}")
            sys.stdout.flush()
    finally:
        if daemon:
            daemon.kill()
            daemon.wait()
        subprocess.run([os.path.join(ROOT, "scripts", "docker-engine"), "stop", engine])
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
