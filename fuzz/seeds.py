#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (run it after changing a seed)."""

import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(rid, op, payload=b""):
    if not isinstance(payload, bytes):
        payload = json.dumps(payload, separators=(",", ":")).encode()
    return struct.pack(">IQB", len(payload), rid, op) + payload


# The placeholder the stream_session harness replaces with its private
# fixture directory.
ROOT = "/tmp/vizidu-fuzz-stream"
ROUTE = {"node": "n", "environment": "e"}
HELLO, OPEN, READ, STAT, LIST, CLOSE, PING = 1, 3, 5, 7, 9, 11, 14

SEEDS = {
    "json_reader": [
        b'{"id":1,"method":"ping","params":{"x":[1,2.5,-0,true,null,"s"]}}',
        b'[-0, 0, -0.0, 1e21, 1e-7, 12345678901234567890, 5e-324]',
        b'"\\ud83d\\ude00 \\ud800 \\u2028 <&> \xff\xe2\x82"',
        b'{"a":{"a":{"a":[[[{}]]]}},"a ":"\\"\\\\\\/\\b\\f\\n\\r\\t"}',
        b' \t\n 7 ',
        # Long plain strings, which the fast path takes out ahead of the parser.
        b'{"content_base64":"' + b"QUJD" * 1100 + b'","k":["' + b"x" * 4096 + b'","' + b"y" * 4095 + b'"]}',
        b'["' + b"a" * 5000 + b'\xff\\ud800' + b"b" * 5000 + b'",]',
    ],
    "rpc_request": [
        b'{"id":7,"method":"ping","params":{"x":1}}\n',
        b'{"id":[{"a":-0}],"method":"nope"}\n',
        b'{"id":"s","method":"env.status","params":{"_env":{"name":"s1","runtime":{"type":"host"},"env":{"X":[1,{"k":null}]}}}}\n',
        b'{"id":1,"method":"env.close","params":{"name":"s1"}}\n',
        b'{"method":5}\n',
        b'[1]\nignored',
        b'{"id":1,"method":"ping"}',
    ],
    "stream_frames": [
        frame(1, HELLO, {"max_in_flight": 4, "max_frame_bytes": 65536}) + frame(2, PING),
        frame(3, OPEN, dict(ROUTE, path=ROOT + "/a")) + frame(4, READ, {"handle": 1, "offset": 0, "length": 5}),
        frame(5, LIST, dict(ROUTE, paths=[ROOT, ROOT + "/sub"])) + frame(6, STAT, b""),
        struct.pack(">IQB", 0x7fffffff, 1, 3),
        frame(9, CLOSE, b"null") + b"\x00\x00",
    ],
    "stream_session": [
        frame(1, HELLO, {"max_in_flight": 4, "max_frame_bytes": 65536}) + frame(2, PING),
        frame(1, OPEN, dict(ROUTE, path=ROOT + "/a")) + frame(2, OPEN, dict(ROUTE, path=ROOT + "/sub/b"))
        + frame(3, READ, {"handle": 1, "offset": 0, "length": 100})
        + frame(4, READ, {"handle": 2, "offset": 65000, "length": 10000}) + frame(5, CLOSE, {"handle": 1}),
        frame(1, STAT, dict(ROUTE, path=ROOT + "/empty")) + frame(2, LIST, dict(ROUTE, paths=[ROOT, ROOT + "/sub", ROOT + "/none"])),
        frame(1, OPEN, dict(ROUTE, path="relative")) + frame(2, OPEN, {"node": "x", "path": ROOT + "/a"}) + frame(3, 99),
        frame(1, HELLO, {"max_in_flight": 1, "max_frame_bytes": 1}) + b"".join(frame(i, PING) for i in range(2, 8)),
    ],
    "base64": [b"", b"aGkh/w==", b"aGk=\r\naGk=", b"\x00\xff\x10 binary", b"AB=C", b"QUJD\nREVG"],
    "flags": [
        b"-socket\x00/tmp/s\x00--data-dir=/d\x00rest\x00-v",
        b"--\x00-socket",
        b"-v=1\x00-unknown",
        b"-help",
        b"---x",
    ],
    "env_specs": [
        b"\x00conda:base",
        b"\x00 VENV :  /opt/venv ",
        b"\x01PATH=/usr/bin\x00A=1=2\x00_=x\x00PWD=/\x00=bad\x00B",
        b'\x02{"_env":{"name":"s1","runtime":{"type":"docker","container":"box"},"layers":["conda:x","venv:/v"],'
        b'"wrap":["nice"],"env":{"N":1.5,"L":[1,{"k":null}]},"setup":"true"}}',
        b'\x02{"_env":{"name":"","runtime":5}}',
    ],
}

for name, seeds in SEEDS.items():
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(d, "seed%d" % i), "wb") as f:
            f.write(seed)
