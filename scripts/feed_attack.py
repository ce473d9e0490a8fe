#!/usr/bin/env python3
"""Plays a hostile local client against a running tracker's live feed.

    feed_attack.py --port P --pid TRACKER_PID [--seconds S]

Runs each attack in turn on loopback only, every loop bounded in time and
count, while one well-behaved WebSocket client reads the feed. For each
attack it prints the tracker's resident memory (the most seen, and above the
idle figure before the attacks) and the results per second the reader got,
beside the idle rate. Exits non-zero when an attack costs more than 64 MB or
the rate falls below 90 % of the idle rate.
"""

import argparse
import base64
import os
import resource
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
LIMIT_MB = 64
RATE_SHARE = 0.90


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def cpu_seconds(pid, thread_name=None):
    """CPU time of the process, or of its threads with that name."""
    tick = os.sysconf("SC_CLK_TCK")
    paths = [f"/proc/{pid}/stat"]
    if thread_name:
        paths = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == thread_name:
                        paths.append(f"/proc/{pid}/task/{tid}/stat")
            except OSError:
                pass
    total = 0
    for path in paths:
        try:
            with open(path) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def connect(port, timeout=2.0):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def handshake_text(port, path="/feed"):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n"
            ).encode()


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


class Reader(threading.Thread):
    """A client that reads every message; counts them."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.count = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                self.follow()
            except OSError:
                time.sleep(0.2)  # closed on us: connect again

    def follow(self):
        s = connect(self.port)
        s.sendall(handshake_text(self.port))
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("closed")
            buf += chunk
        buf = buf.split(b"\r\n\r\n", 1)[1]
        s.settimeout(1.0)
        while not self.stop:
            while len(buf) >= 2:
                n = buf[1] & 0x7F
                head = 2
                if n == 126:
                    if len(buf) < 4:
                        break
                    n = struct.unpack(">H", buf[2:4])[0]
                    head = 4
                elif n == 127:
                    if len(buf) < 10:
                        break
                    n = struct.unpack(">Q", buf[2:10])[0]
                    head = 10
                if len(buf) < head + n:
                    break
                opcode, payload = buf[0] & 0x0F, buf[head:head + n]
                buf = buf[head + n:]
                if opcode == 0x1:
                    self.count += 1
                elif opcode == 0x9:
                    s.sendall(masked_frame(0xA, payload))
                elif opcode == 0x8:
                    raise OSError("closed")
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise OSError("closed")
            buf += chunk
        s.close()


# --- the attacks: each runs for `seconds` and cleans up after itself --------

def big_body(port, seconds):
    """POST bodies of hundreds of MB, on several connections at once."""
    end = time.time() + seconds
    chunk = b"x" * (1 << 20)
    while time.time() < end:
        socks = []
        for _ in range(8):
            s = connect(port)
            s.sendall(f"POST / HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
                      "Content-Length: 300000000\r\n\r\n".encode())
            socks.append(s)
        for s in socks:
            s.settimeout(0.2)
            try:
                for _ in range(300):
                    s.sendall(chunk)
            except OSError:
                pass
            s.close()


def pipelined_maps(port, seconds):
    """Thousands of pipelined GET /map.jpg whose answers are never read."""
    end = time.time() + seconds
    req = f"GET /map.jpg HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    held = []
    while time.time() < end and len(held) < 40:
        s = connect(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(0.5)
        try:
            s.sendall(req * 3000)
        except OSError:
            pass
        held.append(s)
        time.sleep(0.05)
    time.sleep(max(0.0, end - time.time()))
    for s in held:
        s.close()


def ping_flood(port, seconds):
    """A WebSocket client that floods pings and reads slowly."""
    end = time.time() + seconds
    burst = masked_frame(0x9, b"p" * 125) * 500
    while time.time() < end:
        s = connect(port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(handshake_text(port))
        s.settimeout(0.5)
        try:
            while time.time() < end:
                s.sendall(burst)
                s.recv(256)  # slowly
        except OSError:
            pass
        s.close()


def hold(port, seconds, most, start):
    """Opens up to `most` connections, each begun by `start`, and holds them."""
    end = time.time() + seconds
    held = []
    try:
        while time.time() < end and len(held) < most:
            try:
                s = connect(port, timeout=0.5)
                start(s)
                held.append(s)
            except OSError:
                time.sleep(0.01)
        time.sleep(max(0.0, end - time.time()))
    finally:
        for s in held:
            s.close()


def half_heads(port, seconds):
    """Connections that send half a request head and then nothing."""
    head = f"GET / HTTP/1.1\r\nHost: {HOST}:{port}\r\n".encode()
    hold(port, seconds, 2000, lambda s: s.sendall(head))


def silent_clients(port, seconds):
    """WebSocket clients that connect and never read or answer."""
    def start(s):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.sendall(handshake_text(port))
    hold(port, seconds, 1024, start)


ATTACKS = [
    ("request bodies (8 x 300 MB offered at a time)", big_body),
    ("pipelined /map.jpg, answers unread (40 x 3000)", pipelined_maps),
    ("ping flood, reading slowly", ping_flood),
    ("2000 half-sent request heads", half_heads),
    ("1024 WebSocket clients that read nothing", silent_clients),
]


def measure(pid, reader, seconds, attack=None, port=None):
    start_count, peak = reader.count, rss_mb(pid)
    cpu0, feed0 = cpu_seconds(pid), cpu_seconds(pid, "live feed")
    done = threading.Event()

    def watch():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss_mb(pid))
            time.sleep(0.1)

    w = threading.Thread(target=watch, daemon=True)
    w.start()
    t0 = time.time()
    if attack:
        attack(port, seconds)
    else:
        time.sleep(seconds)
    elapsed = time.time() - t0
    done.set()
    w.join()
    cpu = 100 * (cpu_seconds(pid) - cpu0) / elapsed
    feed = 100 * (cpu_seconds(pid, "live feed") - feed0) / elapsed
    return peak, (reader.count - start_count) / elapsed, cpu, feed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--only", help="run only the attacks whose name contains this")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    reader = Reader(a.port)
    reader.start()
    time.sleep(1.0)
    idle_mb, idle_rate, cpu, feed = measure(a.pid, reader, a.seconds)
    print(f"feed_attack: idle: {idle_mb:.0f} MB resident, {idle_rate:.1f} results/s, "
          f"tracker CPU {cpu:.0f} % of a core (feed thread {feed:.0f} %)")
    failed = False
    for name, attack in ATTACKS:
        if a.only and a.only not in name:
            continue
        peak, rate, cpu, feed = measure(a.pid, reader, a.seconds, attack, a.port)
        time.sleep(1.0)  # let the server close what the attack left
        above = peak - idle_mb
        ok = above <= LIMIT_MB and rate >= RATE_SHARE * idle_rate
        failed |= not ok
        print(f"feed_attack: {name}: most {peak:.0f} MB (+{above:.0f}), "
              f"{rate:.1f} results/s ({100 * rate / idle_rate if idle_rate else 0:.0f} %), "
              f"tracker CPU {cpu:.0f} % (feed thread {feed:.0f} %)"
              f"{'' if ok else '  <-- over the limit'}")
    after_mb, after_rate, _, _ = measure(a.pid, reader, a.seconds)
    print(f"feed_attack: after: {after_mb:.0f} MB resident, {after_rate:.1f} results/s")
    reader.stop = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
