#!/usr/bin/env python3
"""N loopback device servers in one process (one selector, one thread).

  devices.py N PORTS_FILE

Listens on N free ports of 127.0.0.1 and writes them, one a line, to PORTS_FILE (device i is
line i). Every open connection gets one 32-byte frame a second: a 2-byte big-endian length (30),
then the device index (u16), the send time in microseconds since 1970 (u64), and five u32
values, the last one being the send time in microseconds modulo 10^9 (the subscriber's latency
probe). Frames of different connections are spread evenly over the second. Input is read and
dropped. On standard output: "conn <open> <accepted> <unix-time>" whenever the count of open
connections changed (at most every 50 ms), "frames <total>" every 5 s. Ends on SIGTERM/SIGINT or
when standard input closes.
"""
import heapq
import os
import selectors
import signal
import socket
import struct
import sys
import time


def main():
    n = int(sys.argv[1])
    ports_file = sys.argv[2]
    sel = selectors.DefaultSelector()
    listeners = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        s.setblocking(False)
        listeners.append(s)
        sel.register(s, selectors.EVENT_READ, ("listen", i))
    with open(ports_file + ".tmp", "w") as f:
        for s in listeners:
            f.write("%d\n" % s.getsockname()[1])
    os.rename(ports_file + ".tmp", ports_file)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    sel.register(sys.stdin, selectors.EVENT_READ, ("stdin", 0))

    conns = {}        # socket -> device index
    schedule = []     # heap of (due, seq, socket)
    seq = 0
    accepted = 0
    frames = 0
    reported = -1
    last_report = 0.0
    last_frames = time.monotonic()
    start = time.monotonic()

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    while not stop:
        now = time.monotonic()
        timeout = 0.05
        if schedule:
            timeout = max(0.0, min(timeout, schedule[0][0] - now))
        for key, _ in sel.select(timeout):
            kind, idx = key.data
            if kind == "listen":
                try:
                    c, _ = key.fileobj.accept()
                except OSError:
                    continue
                c.setblocking(False)
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[c] = idx
                accepted += 1
                sel.register(c, selectors.EVENT_READ, ("conn", idx))
                # The phase of a device inside the second follows its index.
                due = now + ((idx / n) - ((now - start) % 1.0)) % 1.0
                seq += 1
                heapq.heappush(schedule, (due, seq, c))
            elif kind == "conn":
                c = key.fileobj
                try:
                    data = c.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(c)
                    conns.pop(c, None)
                    c.close()
            else:
                if not sys.stdin.buffer.read1(4096):
                    stop.append(1)
        now = time.monotonic()
        while schedule and schedule[0][0] <= now:
            due, _, c = heapq.heappop(schedule)
            idx = conns.get(c)
            if idx is None:
                continue  # closed
            us = time.time_ns() // 1000
            frame = struct.pack(">HHQIIIII", 30, idx, us, idx, 1, 2, 3, us % 1000000000)
            try:
                c.send(frame)
                frames += 1
            except (BlockingIOError, OSError):
                pass  # a full or broken connection loses this frame
            seq += 1
            heapq.heappush(schedule, (due + 1.0 if due + 1.0 > now else now + 1.0, seq, c))
        if len(conns) != reported and now - last_report >= 0.05:
            reported = len(conns)
            last_report = now
            out("conn %d %d %.3f" % (reported, accepted, time.time()))
        if now - last_frames >= 5.0:
            last_frames = now
            out("frames %d" % frames)
    for c in list(conns):
        c.close()
    for s in listeners:
        s.close()


if __name__ == "__main__":
    main()
