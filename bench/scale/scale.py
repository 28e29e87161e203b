#!/usr/bin/env python3
"""Connection-scale benchmark: one table, N devices each at its own loopback address, so the
driver holds N device connections; every device sends one 32-byte frame a second.

  bench/scale/run.sh N [--minutes M] [--driver PATH] [--build DIR] [--max-rss-gb G] [--per-isolate K]
                     [--warmup S] [--no-reference]

Runs devices.py (all N device servers in one process), its own mosquitto on a free port, the
fake driver manager (the build's fake-manager) and a subscriber (mosquitto_sub printing its own
receive time). The driver starts with no tables; after the idle sample the manager sends the
start request with the N devices. Measured from /proc/PID of the driver: time from the start
request to its answer and to all N connected (counted by the device servers), CPU seconds
(utime+stime) spent starting, then over the steady window RSS, RSS per connection above the idle
figure, threads, fds, memory mappings, CPU % (and its user and system parts, with context switches
per message), messages/s, latency (device send to subscriber
receive) p50/p99, and the RSS drift (least-squares slope). Then, unless --no-reference, the
same devices, broker and subscriber with the no-script reference consumer (scale-reference, one
epoll thread) in the driver's place, measured over the same window: the ref_* figures and
cpu_vs_ref show what the sockets alone cost on this machine in this run. One summary line of
key=value pairs at the end ("scale: ..."), the work folder keeps logs and samples.csv. Every wait is bounded.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pylib"))
from harness import free_port, logger, wait_until  # noqa: E402

log = logger("scale")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


SPLIT = ("var split = createFixedLengthSplitFn(2, 'big');\n"
         "function handler(client, data) { return split(client, data); }\n")
# Payload: device index u16, send time in microseconds u64, five u32 values.
PARSE = ("function handler(client, data) {\n"
         "  if (data.length < 30) return [];\n"
         "  var us = data.readUInt32BE(2) * 4294967296 + data.readUInt32BE(6);\n"
         "  return [{id: 'd' + data.readUInt16BE(0), time: Math.floor(us / 1000), values: {\n"
         "    v1: data.readUInt32BE(10), v2: data.readUInt32BE(14), v3: data.readUInt32BE(18),\n"
         "    v4: data.readUInt32BE(22), v5: data.readUInt32BE(26)}}];\n"
         "}\n")
CONN = "function handler(client, state, deviceIds) {}\n"
COMMAND = "function handler(client, serialNo, table, deviceId, command) { return Buffer.alloc(0); }\n"


def instance(ports):
    tags = [{"id": "v%d" % i, "name": "v%d" % i} for i in range(1, 6)]
    return {
        "id": "scale-instance", "name": "scale", "driverType": "tcp-client",
        "tables": [{
            "id": "t-scale", "project": "scale",
            "device": {"tags": tags, "commands": [], "settings": {
                "bufferSize": 4096, "reconnectInterval": 5, "splitHandler": SPLIT,
                "parseHandler": PARSE, "connectionHandler": CONN, "commandHandler": COMMAND,
                "timers": []}},
            "devices": [{"id": "d%d" % i, "project": "scale", "modelId": "t-scale",
                         "device": {"settings": {"customID": "d%d" % i,
                                                 "address": "127.0.0.1:%d" % p}}}
                        for i, p in enumerate(ports)],
        }],
    }


def proc_stat(pid):
    """(cpu seconds, rss KB, threads, fds, maps) or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK
        rss_kb = int(fields[21]) * PAGE_KB
        threads = int(fields[17])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/maps" % pid) as f:
            maps = sum(1 for _ in f)
        return cpu, rss_kb, threads, fds, maps
    except (OSError, IndexError, ValueError):
        return None


def cpu_split(pid):
    """(user CPU seconds, system CPU seconds, context switches of all threads) or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        switches = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
            except OSError:
                pass
        return int(fields[11]) / TICK, int(fields[12]) / TICK, switches
    except (OSError, IndexError, ValueError):
        return None


def split_figures(prefix, a, b, dt, msgs):
    """User and system CPU % and context switches per message between two cpu_split readings."""
    if a is None or b is None or dt <= 0:
        return {}
    out = {prefix + "cpu_user_pct": 100.0 * (b[0] - a[0]) / dt, prefix + "cpu_sys_pct": 100.0 * (b[1] - a[1]) / dt}
    if msgs > 0:
        out[prefix + "switches_per_msg"] = (b[2] - a[2]) / msgs
    return out


def smaps_summary(pid):
    """Mappings and RSS by kind: thread stacks (8 MiB read-write anonymous), small anonymous
    regions up to 256 KiB (mostly script-engine heap pages), other anonymous, files."""
    kinds = {}
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                a, b = [int(x, 16) for x in head[0].split("-")]
                size, perm = b - a, head[1]
                name = head[5] if len(head) > 5 else ""
                if name.startswith("/"):
                    cur = "file"
                elif name:
                    cur = "special"
                elif perm.startswith("rw") and size in (8 << 20, (8 << 20) + 4096):
                    cur = "stack8m"
                elif perm == "---p":
                    cur = "guard"
                elif size <= 256 << 10:
                    cur = "anon256k"
                else:
                    cur = "anon_other"
                k = kinds.setdefault(cur, [0, 0])
                k[0] += 1
            elif head[0] == "Rss:" and cur:
                kinds[cur][1] += int(head[1])
    out = {}
    for k, (n, rss) in kinds.items():
        out["maps_" + k] = n
        out["rss_mb_" + k] = rss / 1024
    return out


def p99_ms(lats_us):
    """99th percentile of sorted latencies in µs, in ms (None when there are none)."""
    return lats_us[min(len(lats_us) - 1, int(len(lats_us) * 0.99))] / 1000 if lats_us else None


def slope_per_min(points):
    """Least-squares slope of (t seconds, y) in y per minute."""
    if len(points) < 3:
        return 0.0
    n = len(points)
    mt = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    den = sum((p[0] - mt) ** 2 for p in points)
    if den == 0:
        return 0.0
    return 60.0 * sum((p[0] - mt) * (p[1] - my) for p in points) / den


class Reader:
    """Collects a child's output lines, each with the time it arrived."""

    def __init__(self, p, on_line=None, tee=None):
        self.lines = []
        self.tee = open(tee, "a") if tee else None
        self.lock = threading.Lock()
        self.on_line = on_line
        threading.Thread(target=self._read, args=(p.stdout,), daemon=True).start()

    def _read(self, out):
        for raw in out:
            line = raw.decode(errors="replace").rstrip("\n")
            if self.tee:
                self.tee.write(line + "\n")
                self.tee.flush()
            if self.on_line:
                self.on_line(line)
            else:
                with self.lock:
                    self.lines.append((time.time(), line))

    def find(self, text, since=0):
        with self.lock:
            for t, l in self.lines[since:]:
                if text in l:
                    return t, l
        return None

    def mark(self):
        with self.lock:
            return len(self.lines)


class Bench:
    def __init__(self, a):
        self.a = a
        self.work = tempfile.mkdtemp(prefix="tcd-scale-")
        self.procs = []
        self.open_conns = 0
        self.conn_events = []  # (unix time, open)
        self.conn_lock = threading.Lock()
        self.msgs = 0
        self.lat_us = []
        self.counting = False
        self.sub_lock = threading.Lock()
        self.first_seen = {}  # device -> unix time of its first message

    def spawn(self, name, argv, **kw):
        kw.setdefault("stdout", open(os.path.join(self.work, name + ".out"), "ab"))
        kw.setdefault("stderr", subprocess.STDOUT)
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append((name, p))
        return p

    def stop_all(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in reversed(self.procs):
            try:
                p.wait(12)
            except subprocess.TimeoutExpired:
                log("%s did not end in 12 s, killing" % name)
                p.kill()
                p.wait(5)

    # -- children ---------------------------------------------------------------------------
    def on_device_line(self, line):
        parts = line.split()
        if parts and parts[0] == "conn":
            with self.conn_lock:
                self.open_conns = int(parts[1])
                self.conn_events.append((float(parts[3]), int(parts[1])))

    def on_sub_line(self, line):
        # "<receive unix time with ns> <topic> <payload>"
        parts = line.split(" ", 2)
        if len(parts) < 3:
            return
        try:
            recv_us = int(float(parts[0]) * 1e6)
            msg = json.loads(parts[2])
        except ValueError:
            return
        dev = parts[1].rsplit("/", 1)[-1]
        if dev not in self.first_seen:
            self.first_seen[dev] = recv_us / 1e6
        fields = msg.get("fields") or msg.get("Fields") or {}
        v5 = fields.get("v5")
        with self.sub_lock:
            if not self.counting:
                return
            self.msgs += 1
            if isinstance(v5, (int, float)):
                lat = (recv_us % 1000000000 - int(v5)) % 1000000000
                if lat < 60000000:
                    self.lat_us.append(lat)

    def setup(self):
        a = self.a
        ports_file = os.path.join(self.work, "ports")
        self.ports_file = ports_file
        self.dev = self.spawn("devices", [sys.executable, os.path.join(HERE, "devices.py"), str(a.n), ports_file],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=open(os.path.join(self.work, "devices.err"), "ab"))
        Reader(self.dev, self.on_device_line, tee=os.path.join(self.work, "devices.out"))
        if not wait_until(60, lambda: os.path.exists(ports_file)):
            raise SystemExit("device servers did not start")
        with open(ports_file) as f:
            self.ports = [int(l) for l in f if l.strip()]
        self.inst_path = os.path.join(self.work, "instance.json")
        with open(self.inst_path, "w") as f:
            json.dump(instance(self.ports), f)

        self.mqtt_port = free_port()
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 100000\n" % self.mqtt_port)
        self.spawn("mosquitto", ["mosquitto", "-c", conf])

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.mqtt_port), 0.2).close()
                return True
            except OSError:
                return False
        if not wait_until(10, up):
            raise SystemExit("mosquitto did not start")
        sub = self.spawn("subscriber", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.mqtt_port),
                                        "-t", "data/#", "-F", "%U %t %p"],
                         stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "sub.err"), "ab"))
        Reader(sub, self.on_sub_line)

        self.mgr_port = free_port()
        self.mgr = self.spawn("manager", [os.path.join(a.build, "bin", "fake-manager"), "--listen",
                                          "127.0.0.1:%d" % self.mgr_port, "--debug"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=open(os.path.join(self.work, "manager.err"), "ab"))
        self.mgr_out = Reader(self.mgr, tee=os.path.join(self.work, "manager.out"))
        if not wait_until(10, lambda: self.mgr_out.find('"listening"')):
            raise SystemExit("fake-manager did not start")

        etc = os.path.join(self.work, "etc")
        os.makedirs(etc)
        etcd = os.environ.get("TCD_ETCD_ENDPOINT", "127.0.0.1:2379")
        with open(os.path.join(etc, "config.yaml"), "w") as f:
            f.write("serviceId: scale\nproject: scale\ndriver: {id: tcp-client, name: scale}\n"
                    "driverGrpc: {host: 127.0.0.1, port: %d, waitTime: 1s}\n"
                    "log: {level: 4, format: text, output: file, outputFile: %s/driver.log}\n"
                    "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: %d}}\n"
                    "etcd: {endpoints: [\"%s\"], dialTimeout: 5s}\n"
                    "grpcClient: {etcdConfig: /tcd-scale/config.json}\n"
                    "script: {connectionsPerIsolate: %d}\n"
                    % (self.mgr_port, self.work, self.mqtt_port, etcd, a.per_isolate))
        self.driver = self.spawn("driver", [a.driver, "--config", etc + "/"], stdin=subprocess.DEVNULL)

    def send_mgr(self, line):
        self.mgr.stdin.write((line + "\n").encode())
        self.mgr.stdin.flush()

    # -- run --------------------------------------------------------------------------------
    def run(self):
        a = self.a
        self.setup()
        pid = self.driver.pid
        r = {"n": a.n, "driver": a.driver}
        if not wait_until(30, lambda: self.mgr_out.find('"stream":"StartStream","state":"open"')):
            raise SystemExit("the driver did not open its streams")
        time.sleep(3)
        idle = proc_stat(pid)
        r.update(idle_rss_mb=idle[1] / 1024, idle_threads=idle[2], idle_maps=idle[4], idle_fds=idle[3])

        mark = self.mgr_out.mark()
        self.first_seen.clear()
        cpu0 = proc_stat(pid)[0]
        t_req = time.time()
        self.send_mgr("start " + self.inst_path)
        samples = []  # (t, cpu, rss, threads, fds, maps)
        answered = None
        all_at = None
        limit = max(60.0, a.n * 0.2)
        while time.time() - t_req < limit:
            s = proc_stat(pid)
            if s is None:
                raise SystemExit("the driver ended")
            if s[1] > a.max_rss_gb * (1 << 20):
                # The machine is shared: a driver that does not fit is stopped, with how far it got.
                r.update(over_rss_limit=True, rss_mb=s[1] / 1024, connected=self.open_conns,
                         after_s=time.time() - t_req, threads=s[2], maps=s[4])
                log("RSS above %.1f GB with %d connected: stopped" % (a.max_rss_gb, self.open_conns))
                return r
            samples.append((time.time(),) + s)
            if answered is None:
                hit = self.mgr_out.find('"type":"result","stream":"StartStream"', mark)
                if hit:
                    answered = hit[0]
            with self.conn_lock:
                if self.open_conns >= a.n and all_at is None:
                    all_at = next(t for t, c in self.conn_events if c >= a.n)
            if answered is not None and all_at is not None:
                break
            time.sleep(0.2)
        # every device's data arriving
        wait_until(max(30.0, a.n * 0.05), lambda: len(self.first_seen) >= a.n, 0.2)
        if len(self.first_seen) >= a.n:
            r["all_data_s"] = max(self.first_seen.values()) - t_req
        else:
            r["all_data_s"] = None
            r["devices_with_data"] = len(self.first_seen)
        cpu_start = proc_stat(pid)[0] - cpu0
        r["start_answer_s"] = (answered - t_req) if answered else None
        r["all_connected_s"] = (all_at - t_req) if all_at else None
        r["connected"] = self.open_conns
        r["cpu_start_s"] = cpu_start
        r["peak_threads_start"] = max(s[3] for s in samples)
        log("start answered after %s s, %d/%d connected after %s s, %.1f CPU s"
            % (r["start_answer_s"], self.open_conns, a.n, r["all_connected_s"], cpu_start))

        # steady window (after --warmup: V8 makes one memory-saving collection per isolate in the
        # first half minute after a start)
        time.sleep(5 + a.warmup)
        steady, msgs, lats, dt, split = self.steady(pid, "the driver")
        first, last = steady[0][1:], steady[-1]
        t0 = steady[0][0]
        rss_kb = last[2]
        conns = max(1, self.open_conns)
        r.update(
            steady_s=dt, rss_mb=rss_kb / 1024, rss_per_conn_kb=(rss_kb - idle[1]) / conns,
            threads=last[3], fds=last[4], maps=last[5],
            threads_per_conn=(last[3] - idle[2]) / conns, maps_per_conn=(last[5] - idle[4]) / conns,
            cpu_pct=100.0 * (last[1] - first[0]) / dt, msgs_per_s=msgs / dt,
            expected_per_s=float(a.n),
            lat_p50_ms=lats[len(lats) // 2] / 1000 if lats else None,
            lat_p99_ms=p99_ms(lats),
            rss_drift_kb_per_min=slope_per_min([(s[0] - t0, s[2]) for s in steady]),
            rss_first_mb=first[1] / 1024, connected_end=self.open_conns)
        r.update(split)
        with open(os.path.join(self.work, "samples.csv"), "w") as f:
            f.write("time,cpu_s,rss_kb,threads,fds,maps\n")
            for s in samples + steady:
                f.write("%.1f,%.2f,%d,%d,%d,%d\n" % s)

        # where the mappings and threads are, for the record
        try:
            r.update(smaps_summary(pid))
        except OSError:
            pass
        try:
            with open("/proc/%d/maps" % pid) as f, open(os.path.join(self.work, "maps.txt"), "w") as o:
                o.write(f.read())
            names = {}
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    n = f.read().strip()
                names[n] = names.get(n, 0) + 1
            with open(os.path.join(self.work, "threads.txt"), "w") as o:
                for n, c in sorted(names.items(), key=lambda x: -x[1]):
                    o.write("%6d %s\n" % (c, n))
        except OSError:
            pass

        # stop request, then SIGTERM
        t_stop = time.time()
        self.driver.send_signal(signal.SIGTERM)
        try:
            rc = self.driver.wait(12)
        except subprocess.TimeoutExpired:
            rc = None
        r["sigterm_s"] = time.time() - t_stop
        r["sigterm_rc"] = rc
        if a.reference:
            r.update(self.reference(r))
        return r

    def steady(self, pid, who):
        """Samples of pid over --minutes while the subscriber counts: (samples, messages,
        sorted latencies in µs, seconds, user/system CPU and context-switch figures)."""
        a = self.a
        with self.sub_lock:
            self.counting = True
            self.msgs = 0
            self.lat_us = []
        t0 = time.time()
        split0 = cpu_split(pid)
        steady = [(t0,) + proc_stat(pid)]
        end = t0 + a.minutes * 60
        while time.time() < end:
            time.sleep(min(5.0, max(0.1, end - time.time())))
            s = proc_stat(pid)
            if s is None:
                raise SystemExit("%s ended" % who)
            if s[1] > a.max_rss_gb * (1 << 20):
                log("RSS above %.1f GB in the steady window: stopped" % a.max_rss_gb)
                end = time.time()
            steady.append((time.time(),) + s)
        with self.sub_lock:
            self.counting = False
            msgs, lats = self.msgs, sorted(self.lat_us)
        dt = time.time() - t0
        return steady, msgs, lats, dt, split_figures("", split0, cpu_split(pid), dt, msgs)

    def reference(self, r):
        """The same devices, broker and subscriber with the no-script reference consumer in the
        driver's place (one epoll thread), measured the same way: what this machine charges for
        the sockets alone, in the same run."""
        a = self.a
        exe = os.path.join(a.build, "bench", "scale-reference")
        if not os.path.exists(exe):
            log("%s not built: no reference" % exe)
            return {}
        # the driver's connections are gone before the reference makes its own
        wait_until(30, lambda: self.open_conns == 0, 0.2)
        ref = self.spawn("reference", [exe, "--ports", self.ports_file, "--mqtt-port", str(self.mqtt_port),
                                       "--project", "scale", "--table", "t-scale"], stdout=subprocess.PIPE)
        out = Reader(ref, tee=os.path.join(self.work, "reference.out"))
        if not wait_until(max(30.0, a.n * 0.02), lambda: out.find("ready") or ref.poll() is not None):
            raise SystemExit("the reference did not connect")
        if ref.poll() is not None:
            raise SystemExit("the reference ended: see %s/reference.out" % self.work)
        time.sleep(5)
        steady, msgs, lats, dt, split = self.steady(ref.pid, "the reference")
        first, last = steady[0][1:], steady[-1]
        ref.send_signal(signal.SIGTERM)
        try:
            ref.wait(12)
        except subprocess.TimeoutExpired:
            ref.kill()
        cpu = 100.0 * (last[1] - first[0]) / dt
        out = dict(ref_cpu_pct=cpu, ref_rss_mb=last[2] / 1024, ref_msgs_per_s=msgs / dt,
                   ref_lat_p99_ms=p99_ms(lats))
        out.update({"ref_" + k: v for k, v in split.items()})
        if cpu > 0 and r.get("cpu_pct") is not None:
            out["cpu_vs_ref"] = r["cpu_pct"] / cpu
        log("reference: %.2f %% CPU, %.1f MB, p99 %s ms; the driver used %.2f times its CPU"
            % (cpu, out["ref_rss_mb"], out["ref_lat_p99_ms"], out.get("cpu_vs_ref", 0)))
        return out


def fmt(v):
    if isinstance(v, float):
        return "%.3g" % v if abs(v) < 100 else "%.0f" % v
    return str(v)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("n", type=int)
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--driver", default=None)
    ap.add_argument("--per-isolate", type=int, default=0,
                    help="script.connectionsPerIsolate for the driver (0: its default)")
    ap.add_argument("--warmup", type=float, default=0.0,
                    help="seconds to wait after all are connected before the steady window")
    ap.add_argument("--no-reference", dest="reference", action="store_false",
                    help="skip the no-script reference consumer measured after the driver")
    ap.add_argument("--max-rss-gb", type=float, default=8.0,
                    help="stop the driver when its RSS passes this (the machine is shared)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.driver = os.path.abspath(a.driver or os.path.join(a.build, "bin", "tcp-client-driver"))
    b = Bench(a)
    log("work folder %s" % b.work)
    try:
        r = b.run()
    finally:
        b.stop_all()
    print("scale: " + " ".join("%s=%s" % (k, fmt(v)) for k, v in r.items()), flush=True)
    with open(os.path.join(b.work, "result.json"), "w") as f:
        json.dump(r, f)


if __name__ == "__main__":
    main()
