#!/usr/bin/env python3
"""End-to-end hot-path benchmark: the driver against a no-script C++ reference consumer.

  bench/e2e/run.py [--build build] [--driver [LABEL=]PATH ...] [--frames 200000]
                   [--paced-rate 1000] [--paced-seconds 30] [--json out.json]

W1: one device server (bench/e2e/device.cc) with ten devices behind one address streams --frames
W1 frames as fast as the consumer reads; the consumer cuts them (2-byte big-endian length), parses
them into five points and publishes one QoS 0 MQTT message per frame on
data/<project>/<table>/<device> to this run's own mosquitto, where a subscriber counts the
messages and measures latency from the timestamp in each frame. W1-1k: the same paced at
--paced-rate frames/s for --paced-seconds.

Consumers, one after the other, each in a fresh process per workload: the reference
(bench/e2e/reference.cc) and every --driver (default <build>/bin/tcp-client-driver), which gets
its device table from tools/fake-manager and needs etcd (started here too). Measured from
/proc/PID: utime+stime over the stream (per frame for W1, as % of one core for W1-1k), VmHWM, RSS
and its anonymous part, and CPU per thread.

Everything listens on 127.0.0.1 on ports picked at start; every wait is bounded; every process
started here is stopped by its PID on exit. The exit status is 0 when every consumer delivered
every frame and ended cleanly; the speed and memory targets are printed, never enforced.
"""
import argparse
import json
import os
import platform
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pylib"))
from harness import free_port, wait_until  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROJECT, TABLE, ID_PREFIX = "bench", "w1", "w1-d"  # device i: platform id w1-d<i>, custom id dev<i>
CLK_TCK = os.sysconf("SC_CLK_TCK")

SPLIT = "var split = createFixedLengthSplitFn(2, 'big');\nfunction handler(client, data) { return split(client, data); }\n"
PARSE = """function handler(client, data) {
  if (data.length < 30) return [];
  var ts = data.readUInt32BE(13) * 4294967296 + data.readUInt32BE(17);
  return [{id: 'dev' + data[0], time: Date.now(),
           values: {t: data.readInt16BE(5), h: data.readInt16BE(7), p: data.readInt16BE(9),
                    v: data.readInt16BE(11), ts: ts}}];
}
"""


def log(msg):
    print("[e2e %s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


# ------------------------------------------------------------------------------------------------
# Processes

PROCS = []  # everything started here, stopped in reverse order on exit

try:
    import ctypes
    _libc = ctypes.CDLL(None, use_errno=True)
except OSError:
    _libc = None


def _die_with_parent():
    # A run killed outright (a ctest time-out sends SIGKILL) must not leave servers behind.
    if _libc is not None:
        _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Proc:
    """A child in its own session; its output lines are collected (and copied to a log file)."""

    def __init__(self, name, argv, work, env=None):
        self.name = name
        self.lines = []
        self.lock = threading.Lock()
        self.logf = open(os.path.join(work, name + ".log"), "ab")
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                  preexec_fn=_die_with_parent)
        PROCS.append(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            self.logf.write(raw)
            self.logf.flush()
            with self.lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def find(self, pattern):
        with self.lock:
            for l in self.lines:
                if re.search(pattern, l):
                    return l
        return None

    def wait_line(self, pattern, seconds):
        return wait_until(seconds, lambda: self.find(pattern) is not None or not self.alive()) and \
            self.find(pattern) is not None

    def stop(self, seconds=12.0):
        """SIGTERM, SIGKILL after `seconds`; returns (seconds taken, exit status or None if killed)."""
        if not self.alive():
            return 0.0, self.p.returncode
        t0 = time.monotonic()
        try:
            self.p.send_signal(signal.SIGTERM)
            rc = self.p.wait(seconds)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            rc = None
        self.reader.join(2)
        return time.monotonic() - t0, rc


def stop_all():
    while PROCS:
        PROCS.pop().stop(5)


# ------------------------------------------------------------------------------------------------
# /proc


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / CLK_TCK  # utime, stime


def threads(pid):
    """{tid: (name, cpu seconds, context switches)} of every thread of the process."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/stat" % (base, tid)) as f:
                text = f.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            rest = text.rsplit(")", 1)[1].split()
            switches = 0
            with open("%s/%s/status" % (base, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (name, (int(rest[11]) + int(rest[12])) / CLK_TCK, switches)
        except (OSError, ValueError):
            pass
    return out


def thread_delta(before, after):
    """[name, CPU seconds, context switches] per thread over the window, busiest first."""
    rows = []
    for tid, (name, cpu, sw) in after.items():
        c0, s0 = before.get(tid, (name, 0.0, 0))[1:]
        rows.append([name, cpu - c0, sw - s0])
    return sorted(rows, key=lambda r: -r[1])


def mem_kb(pid):
    """VmRSS, VmHWM, RssAnon from /proc/PID/status, in kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "RssAnon"):
                out[k] = int(v.split()[0])
    return out


# ------------------------------------------------------------------------------------------------
# Driver set-up


def instance(device_port):
    return {
        "id": "e2e-w1", "name": "e2e W1", "driverType": "tcp-client",
        "tables": [{
            "id": TABLE, "project": PROJECT,
            "device": {
                "tags": [{"id": k, "name": k} for k in ("t", "h", "p", "v", "ts")],
                "commands": [],
                "settings": {
                    "address": "127.0.0.1:%d" % device_port, "bufferSize": 4096, "reconnectInterval": 1,
                    "splitHandler": SPLIT, "parseHandler": PARSE,
                    "connectionHandler": "function handler(client, state, deviceIds) {}\n",
                    "commandHandler": "function handler(client, serialNo, table, deviceId, command) { return Buffer.from(''); }\n",
                    "timers": [],
                },
            },
            "devices": [{"id": "%s%d" % (ID_PREFIX, i), "project": PROJECT, "modelId": TABLE,
                         "device": {"settings": {"customID": "dev%d" % i}}} for i in range(10)],
        }],
    }


class Env:
    """This run's mosquitto, etcd, device port, manager port and driver configuration."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.bench_bin = os.path.join(args.build, "bench")
        self.bin = os.path.join(args.build, "bin")
        self.mqtt_port, self.etcd_port, self.peer_port = free_port(), free_port(), free_port()
        self.device_port, self.mgr_port = free_port(), free_port()

    def start(self):
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 1000000\nset_tcp_nodelay true\n" % self.mqtt_port)
        Proc("mosquitto", ["mosquitto", "-c", conf], self.work)
        if not wait_until(10, lambda: port_open(self.mqtt_port)):
            raise SystemExit("mosquitto did not start")
        if self.args.drivers:
            # The driver reads its central configuration from etcd at start (none is stored here).
            client, peer = "http://127.0.0.1:%d" % self.etcd_port, "http://127.0.0.1:%d" % self.peer_port
            Proc("etcd", ["etcd", "--name", "e2e", "--data-dir", os.path.join(self.work, "etcd"),
                          "--listen-client-urls", client, "--advertise-client-urls", client,
                          "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                          "--initial-cluster", "e2e=" + peer, "--unsafe-no-fsync", "--log-level", "warn"],
                 self.work)
            if not wait_until(30, lambda: etcd_healthy(client)):
                raise SystemExit("etcd did not start")
        self.inst_path = os.path.join(self.work, "instance.json")
        with open(self.inst_path, "w") as f:
            json.dump(instance(self.device_port), f, indent=1)
        self.etc = os.path.join(self.work, "etc")
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "config.yaml"), "w") as f:
            f.write("serviceId: e2e\nproject: %s\ndriver: {id: tcp-client, name: e2e}\n"
                    "driverGrpc: {host: 127.0.0.1, port: %d, waitTime: 1s}\n"
                    "log: {level: 4, format: text, output: file, outputFile: %s/driver.log}\n"
                    "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: %d}}\n"
                    "etcd: {endpoints: [\"127.0.0.1:%d\"], dialTimeout: 5s}\n"
                    "grpcClient: {etcdConfig: /tcd-e2e/config.json}\n"
                    % (PROJECT, self.mgr_port, self.work, self.mqtt_port, self.etcd_port))


def etcd_healthy(url):
    try:
        with urllib.request.urlopen(url + "/health", timeout=1) as r:
            return b'"health":"true"' in r.read()
    except OSError:
        return False


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


# ------------------------------------------------------------------------------------------------
# One consumer on one workload


def run_phase(env, system, frames, rate):
    """Streams `frames` frames (paced at `rate`/s, or full speed when 0) into a fresh consumer."""
    w, a = env.work, env.args
    tag = "%s-%s" % (system["label"], "w1" if rate == 0 else "w1k")
    limit = (30 + frames // 1000) if rate == 0 else (frames // rate + 30)
    res = {"frames": frames, "ok": False, "problems": []}
    started = []

    def start(name, argv):
        p = Proc("%s-%s" % (tag, name), argv, w)
        started.append(p)
        return p

    try:
        dev = start("device", [os.path.join(env.bench_bin, "e2e-device"), "--listen", "127.0.0.1:%d" % env.device_port,
                               "--frames", str(frames), "--rate", str(rate), "--max-seconds", str(limit + 120)])
        if not dev.wait_line(r"^listening", 10):
            res["problems"].append("device server did not start")
            return res
        sub = start("subscriber", [os.path.join(env.bench_bin, "e2e-subscriber"), "--mqtt-port", str(env.mqtt_port),
                                   "--topic", "data/%s/#" % PROJECT, "--expect", str(frames),
                                   "--timeout", str(limit + 30)])
        if not sub.wait_line(r"^subscribed", 10):
            res["problems"].append("subscriber did not subscribe")
            return res
        if system["path"] is None:
            consumer = start("consumer", [os.path.join(env.bench_bin, "e2e-reference"),
                                          "--device", "127.0.0.1:%d" % env.device_port,
                                          "--mqtt-port", str(env.mqtt_port), "--project", PROJECT,
                                          "--table", TABLE, "--id-prefix", ID_PREFIX])
            ready = consumer.wait_line(r"^ready", 15)
        else:
            mgr = start("manager", [os.path.join(env.bin, "fake-manager"), "--listen",
                                    "127.0.0.1:%d" % env.mgr_port, "--instance", env.inst_path])
            if not mgr.wait_line(r'"listening"', 10):
                res["problems"].append("fake-manager did not start")
                return res
            consumer = start("consumer", [system["path"], "--config", env.etc + "/"])
            ready = mgr.wait_line(r'"StartStream".*"code":200', 60)
        if not ready or not dev.wait_line(r"^connected", 30):
            res["problems"].append("consumer did not connect")
            return res
        time.sleep(a.settle)  # start-up work (runtimes, connection handler) out of the window

        pid = consumer.pid
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        threads0 = threads(pid)
        dev.p.send_signal(signal.SIGUSR1)
        samples = []
        deadline = time.monotonic() + limit + 35
        while sub.alive() and time.monotonic() < deadline:
            if not consumer.alive():
                res["problems"].append("consumer exited during the stream (status %s)" % consumer.p.returncode)
                break
            try:
                samples.append((time.monotonic() - t0, mem_kb(pid)))
            except OSError:
                pass  # ended meanwhile; noticed on the next pass
            time.sleep(0.2)
        try:
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
            res["threads"] = thread_delta(threads0, threads(pid))
            time.sleep(a.steady)  # steady state after the stream
            steady = mem_kb(pid) if consumer.alive() else None
        except OSError:
            steady = None
        if steady:
            res["cpu_s"], res["wall_s"] = cpu1 - cpu0, t1 - t0
            res["hwm_kb"], res["steady_rss_kb"], res["steady_anon_kb"] = \
                steady["VmHWM"], steady["VmRSS"], steady["RssAnon"]
            half = [m["VmRSS"] for (t, m) in samples if t >= res["wall_s"] / 2] or [steady["VmRSS"]]
            res["run_rss_kb"] = sum(half) / len(half)
            res["run_anon_kb"] = max([m["RssAnon"] for (_, m) in samples] or [steady["RssAnon"]])
        if sub.alive():
            sub.stop(5)
            res["problems"].append("subscriber still waiting at the time limit")
        sub.reader.join(2)
        line = sub.find(r'^\{"count"')
        if line:
            s = json.loads(line)
            res.update(count=s["count"], p50_us=s["p50_us"], p99_us=s["p99_us"], max_us=s["max_us"],
                       first_payload=s["first_payload"], topics=s["topics"])
            if s["last_us"] > s["first_us"]:
                res["rx_rate"] = s["count"] / ((s["last_us"] - s["first_us"]) / 1e6)
        if res.get("count") != frames:
            res["problems"].append("%s of %d messages arrived" % (res.get("count"), frames))
        elif res.get("topics") != min(frames, 10):
            res["problems"].append("messages on %s topics, not one per device" % res.get("topics"))
        took, rc = consumer.stop(12)
        if system["path"] is not None and (rc != 0 or took > 10):
            res["problems"].append("SIGTERM: status %s after %.1f s" % (rc, took))
        sent = dev.find(r"^sent")
        if sent and "failed" in sent:
            res["problems"].append("device server: " + sent)
        res["ok"] = not res["problems"]
        return res
    finally:
        for p in reversed(started):
            p.stop(12)
            if p in PROCS:
                PROCS.remove(p)


# ------------------------------------------------------------------------------------------------
# Report


def fmt(v, spec):
    return "-" if v is None else format(v, spec)


def report(args, systems, results):
    def get(label, phase):
        return results.get(label, {}).get(phase, {})

    drivers = [s["label"] for s in systems if s["path"] is not None]

    def val(label, phase, key, scale=1.0):
        v = get(label, phase).get(key)
        return None if v is None else v * scale

    def per_frame_us(label):
        r = get(label, "w1")
        return None if r.get("cpu_s") is None else r["cpu_s"] / r["frames"] * 1e6

    def cpu_pct(label):
        r = get(label, "w1k")
        return None if r.get("cpu_s") is None or not r.get("wall_s") else 100.0 * r["cpu_s"] / r["wall_s"]

    rows = [
        ("W1: %d frames, full speed" % args.frames, None, None),
        ("  CPU per frame, µs (utime+stime)", per_frame_us, ".2f"),
        ("  frames/s at the subscriber", lambda l: val(l, "w1", "rx_rate"), ".0f"),
        ("  peak RSS (VmHWM), MB", lambda l: val(l, "w1", "hwm_kb", 1 / 1024), ".1f"),
        ("  steady RSS after the run, MB", lambda l: val(l, "w1", "steady_rss_kb", 1 / 1024), ".1f"),
        ("  of it anonymous (RssAnon), MB", lambda l: val(l, "w1", "steady_anon_kb", 1 / 1024), ".1f"),
        ("  messages arrived", lambda l: val(l, "w1", "count"), ".0f"),
        ("W1-1k: %d frames/s for %d s" % (args.paced_rate, args.paced_seconds), None, None),
        ("  CPU, % of one core", cpu_pct, ".2f"),
        ("  RSS while running, MB", lambda l: val(l, "w1k", "run_rss_kb", 1 / 1024), ".1f"),
        ("  latency p50, ms", lambda l: val(l, "w1k", "p50_us", 1e-3), ".2f"),
        ("  latency p99, ms", lambda l: val(l, "w1k", "p99_us", 1e-3), ".2f"),
        ("  messages arrived", lambda l: val(l, "w1k", "count"), ".0f"),
    ]
    head = "%-36s %11s" % ("", "reference") + "".join(" %18s" % d[:18] for d in drivers)
    print(head)
    for name, fn, spec in rows:
        if fn is None:
            print(name)
            continue
        rv = fn("reference")
        line = "%-36s %11s" % (name, fmt(rv, spec))
        for d in drivers:
            dv = fn(d)
            ratio = "" if dv is None or not rv else " (%.2fx)" % (dv / rv)
            line += " %18s" % (fmt(dv, spec) + ratio)
        print(line)
    print()
    for d in drivers:
        checks = []
        r, f = per_frame_us("reference"), per_frame_us(d)
        checks.append(("W1 CPU/frame <= 1.5x reference", None if r is None or f is None else f <= 1.5 * r))
        h = val(d, "w1", "hwm_kb", 1 / 1024)
        checks.append(("W1 peak RSS <= 60 MB", None if h is None else h <= 60))
        r, c = cpu_pct("reference"), cpu_pct(d)
        checks.append(("W1-1k CPU <= 1.25x reference", None if r is None or c is None else c <= 1.25 * r))
        r, p = val("reference", "w1k", "p99_us"), val(d, "w1k", "p99_us")
        checks.append(("W1-1k p99 <= reference + 0.5 ms", None if r is None or p is None else p <= r + 500))
        print("targets, %s: " % d + "; ".join(
            "%s: %s" % (n, "unknown" if ok is None else ("met" if ok else "not met")) for n, ok in checks))
    print("busiest threads (CPU s over the stream / context switches per frame):")
    for label, per in results.items():
        for phase, r in per.items():
            t = r.get("threads", [])
            if t:
                print("  %-10s %-4s %2d threads; %s" % (label, phase, len(t), ", ".join(
                    "%s %.2f s/%.2f" % (n, c, sw / r["frames"]) for n, c, sw in t[:4] if c > 0.005)))
    for label, per in results.items():
        for phase, r in per.items():
            for p in r.get("problems", []):
                print("PROBLEM %s %s: %s" % (label, phase, p))
    # The same frame must give the same text in every system (the time field aside).
    norm = lambda t: re.sub(r'"(time|ts)":\d+', r'"\1":N', t or "")
    want = norm(get("reference", "w1").get("first_payload"))
    for d in drivers:
        got = norm(get(d, "w1").get("first_payload"))
        if got != want:
            print("NOTE %s publishes other text than the reference for frame 0:\n  %s\n  %s" % (d, got, want))
    print("machine: %s, %d cores (%s), load average %s" % (
        cpu_model(), os.cpu_count(), platform.release(), " ".join(open("/proc/loadavg").read().split()[:3])))


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


# ------------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--driver", action="append", default=[], metavar="[LABEL=]PATH",
                    help="driver binary to measure (repeatable; default <build>/bin/tcp-client-driver)")
    ap.add_argument("--frames", type=int, default=200000)
    ap.add_argument("--paced-rate", type=int, default=1000)
    ap.add_argument("--paced-seconds", type=int, default=30)
    ap.add_argument("--settle", type=float, default=1.0, help="seconds between connecting and streaming")
    ap.add_argument("--steady", type=float, default=2.0, help="seconds after the stream before steady RSS")
    ap.add_argument("--json", help="write the raw figures here")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if not (0 < args.frames <= 10000000 and 0 < args.paced_rate <= 100000 and 0 < args.paced_seconds <= 3600):
        ap.error("--frames, --paced-rate or --paced-seconds out of range")

    systems = [{"label": "reference", "path": None}]
    for d in args.driver or [os.path.join(args.build, "bin", "tcp-client-driver")]:
        label, _, path = d.rpartition("=")
        path = os.path.abspath(path)
        label = label or os.path.basename(os.path.dirname(os.path.dirname(path))) or path
        if label in [s["label"] for s in systems]:
            label = "%s-%d" % (label, len(systems))
        systems.append({"label": label, "path": path})
    args.drivers = [s for s in systems if s["path"]]

    work = tempfile.mkdtemp(prefix="tcd-e2e-")
    env = Env(args, work)

    def on_signal(sig, _):
        raise SystemExit(128 + sig)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    results = {}
    try:
        env.start()
        log("work folder %s" % work)
        for s in systems:
            results[s["label"]] = {}
            for phase, frames, rate in (("w1", args.frames, 0),
                                        ("w1k", args.paced_rate * args.paced_seconds, args.paced_rate)):
                log("%s: %s (%d frames%s)" % (s["label"], phase, frames, ", %d/s" % rate if rate else ""))
                r = run_phase(env, s, frames, rate)
                results[s["label"]][phase] = r
                log("%s %s: %s" % (s["label"], phase, "ok" if r["ok"] else "; ".join(r["problems"])))
    finally:
        stop_all()
    report(args, systems, results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": {k: v for k, v in vars(args).items() if k != "drivers"},
                       "results": results}, f, indent=1)
    ok = all(r["ok"] for per in results.values() for r in per.values())
    if not args.keep and ok:
        subprocess.run(["rm", "-rf", work])
    else:
        print("logs in %s" % work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
