#!/usr/bin/env python3
"""Fault soak: runs the real driver against loopback devices, a fake driver manager, mosquitto and
etcd, injects faults in a loop and checks that the process survives each one and comes back to
its baseline of threads, file descriptors and memory.

  bench/soak/soak.py --build build --minutes 2

Faults: device flaps (accept-and-close, reset), a device that stops reading under a flood of
large commands, a runaway parse handler (with and without a handler time limit), a timer that
sleeps for ten minutes while its device drops, broker restarts, manager restarts, start-request
storms and run-request floods. The driver is restarted once halfway, so SIGTERM is timed under
load and both time-limit settings are covered.

Everything listens on 127.0.0.1 on ports picked at start. Every wait is bounded. Exit status 0
when every check passed; the last line says "soak: N passed, M failed".
"""
import argparse
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pylib"))
from harness import free_port, logger, wait_until  # noqa: E402

log = logger("soak")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


# --------------------------------------------------------------------------------------------
# Loopback devices


class Device:
    """One device server. Modes: stream (frames every period, input read and dropped), flap
    (accept and close at once), rst (accept and reset), noread (accept, never read, no frames),
    spin (stream, plus one frame asking the parse handler to loop for ever)."""

    def __init__(self, name, ids, period=0.1):
        self.name, self.ids, self.period = name, ids, period
        self.mode = "stream"
        self.spin_pending = False
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def address(self):
        return "127.0.0.1:%d" % self.port

    def set_mode(self, mode):
        self.mode = mode
        if mode in ("flap", "rst", "noread"):
            self.drop_all(reset=(mode == "rst"))

    def drop_all(self, reset=False):
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            except OSError:
                pass

    def _accept(self):
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            mode = self.mode
            if mode == "flap":
                c.close()
                continue
            if mode == "rst":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
                continue
            if mode == "noread":
                # a peer that stops reading: tiny receive buffer, nothing read
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                with self.lock:
                    self.conns.append(c)
                continue
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(0.05)
        seq = 0
        next_at = time.monotonic()
        try:
            while not self.stop.is_set() and self.mode in ("stream", "spin"):
                try:
                    if not c.recv(65536):
                        break
                except socket.timeout:
                    pass
                now = time.monotonic()
                if now < next_at:
                    continue
                next_at = now + self.period
                for dev in self.ids:
                    seq += 1
                    msg = {"id": dev, "time": int(time.time() * 1000), "values": {"n": seq}}
                    if self.spin_pending and dev == self.ids[0]:
                        self.spin_pending = False
                        msg["spin"] = True
                    body = json.dumps(msg).encode()
                    c.sendall(struct.pack(">H", len(body)) + body)
        except OSError:
            pass
        finally:
            with self.lock:
                if c in self.conns:
                    self.conns.remove(c)
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.drop_all()
        self.sock.close()


# --------------------------------------------------------------------------------------------
# The driver-instance document

SPLIT = "var split = createFixedLengthSplitFn(2, 'big');\nfunction handler(client, data) { return split(client, data); }\n"
PARSE = ("function handler(client, data) {\n  if (data.length === 0) return [];\n"
         "  var m = JSON.parse(data.toString());\n  if (m.spin) { while (true) {} }\n"
         "  return [{id: m.id, time: m.time, values: m.values}];\n}\n")
CONN = "function handler(client, state, deviceIds) {}\n"
# A command's size in bytes comes with it, so a flood can fill a peer's receive window.
COMMAND = ("function handler(client, serialNo, table, deviceId, command) {\n"
           "  var op = (command.ops && command.ops.length) ? command.ops[0] : {};\n"
           "  var n = Number(op.Value) || 1;\n  return Buffer.alloc(Math.min(n, 1048576), 65);\n}\n")
# Sleeps ten minutes on the fifth run of each connection cycle; the receive path must not care.
SLEEPY_TIMER = ("var runs = 0;\nfunction handler(client, deviceIds) {\n  runs++;\n"
                "  if (runs % 1000 === 5) apilib.SleepMill(600000);\n}\n")


def table(tid, device, dev_ids, timers=None):
    return {
        "id": tid, "project": "soak",
        "device": {
            "tags": [{"id": "n", "name": "n"}],
            "commands": [],
            "settings": {
                "address": device.address(), "bufferSize": 4096, "reconnectInterval": 1,
                "splitHandler": SPLIT, "parseHandler": PARSE, "connectionHandler": CONN,
                "commandHandler": COMMAND, "timers": timers or [],
            },
        },
        "devices": [{"id": d, "project": "soak", "modelId": tid,
                     "device": {"settings": {"customID": d}}} for d in dev_ids],
    }


def instance(devs):
    return {
        "id": "soak-instance", "name": "soak", "driverType": "tcp-client",
        "tables": [
            table("t-stream", devs["stream"], ["s1", "s2"]),
            table("t-script", devs["script"], ["p1"],
                  [{"enabled": True, "delay": 100, "interval": 1, "times": 0, "script": SLEEPY_TIMER}]),
            table("t-noread", devs["noread"], ["q1"]),
        ],
    }


# --------------------------------------------------------------------------------------------
# Processes


class Proc:
    def __init__(self, name, argv, out_path, stdin=None, env=None):
        self.name = name
        self.out = open(out_path, "ab")
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT,
                                  stdin=stdin, env=env, start_new_session=True)

    def alive(self):
        return self.p.poll() is None

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after `timeout`; returns (seconds taken, exit status, killed)."""
        if not self.alive():
            return 0.0, self.p.returncode, False
        t0 = time.monotonic()
        self.p.send_signal(signal.SIGTERM)
        try:
            rc = self.p.wait(timeout)
            return time.monotonic() - t0, rc, False
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            return time.monotonic() - t0, None, True


class Manager:
    """tools/fake-manager fed through a pipe; its JSON lines are collected."""

    def __init__(self, bin_dir, port, inst_path, work):
        self.bin_dir, self.port, self.inst_path, self.work = bin_dir, port, inst_path, work
        self.lines = []
        self.lock = threading.Lock()
        self.proc = None

    def start(self):
        argv = [os.path.join(self.bin_dir, "fake-manager"), "--listen", "127.0.0.1:%d" % self.port,
                "--instance", self.inst_path]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(self.work, "manager.err"), "ab"),
                                  start_new_session=True)
        threading.Thread(target=self._read, args=(self.p,), daemon=True).start()
        return wait_until(10, lambda: self.seen('"listening"'))

    def _read(self, p):
        for raw in p.stdout:
            with self.lock:
                self.lines.append(raw.decode(errors="replace"))

    def seen(self, text, since=0):
        with self.lock:
            return any(text in l for l in self.lines[since:])

    def mark(self):
        with self.lock:
            return len(self.lines)

    def count(self, text, since=0):
        with self.lock:
            return sum(1 for l in self.lines[since:] if text in l)

    def send(self, line):
        try:
            self.p.stdin.write((line + "\n").encode())
            self.p.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)


class Broker:
    """mosquitto on its own port, so the soak can restart it."""

    def __init__(self, port, work):
        self.port, self.work = port, work
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
        self.p = None

    def start(self):
        self.p = subprocess.Popen(["mosquitto", "-c", self.conf],
                                  stdout=open(os.path.join(self.work, "mosquitto.log"), "ab"),
                                  stderr=subprocess.STDOUT, start_new_session=True)

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        return wait_until(10, up)

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)


class Subscriber:
    """Counts data messages per table with mosquitto_sub, restarted along with the broker."""

    def __init__(self, port):
        self.port = port
        self.counts = {}
        self.lock = threading.Lock()
        self.p = None

    def start(self):
        self.p = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-v",
                                   "-t", "data/#"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._read, args=(self.p,), daemon=True).start()

    def _read(self, p):
        for raw in p.stdout:
            parts = raw.decode(errors="replace").split(" ", 1)[0].split("/")
            if len(parts) >= 4:
                with self.lock:
                    self.counts[parts[2]] = self.counts.get(parts[2], 0) + 1

    def count(self, table):
        with self.lock:
            return self.counts.get(table, 0)

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()


def proc_sample(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            st = dict(l.split(":", 1) for l in f if ":" in l)
        threads = int(st["Threads"].strip())
        rss_kb = int(st["VmRSS"].split()[0])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return threads, fds, rss_kb
    except (OSError, KeyError, ValueError):
        return None


# --------------------------------------------------------------------------------------------


class Soak:
    def __init__(self, args):
        self.args = args
        self.bin_dir = os.path.join(os.path.abspath(args.build), "bin")
        self.work = tempfile.mkdtemp(prefix="tcd-soak-")
        self.passed, self.failed = 0, []
        self.samples = []
        self.driver = None
        self.baseline = None
        self.injected = {}

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
            log("ok   %s" % what)
        else:
            self.failed.append(what)
            log("FAIL %s %s" % (what, detail))
        return ok

    # -- set-up ---------------------------------------------------------------------------
    def setup(self):
        a = self.args
        self.mqtt_port = free_port()
        self.mgr_port = free_port()
        self.etcd_port = int(os.environ.get("SOAK_ETCD_PORT", "0")) or free_port()
        self.devs = {"stream": Device("stream", ["s1", "s2"]), "script": Device("script", ["p1"]),
                     "noread": Device("noread", ["q1"])}
        self.inst_path = os.path.join(self.work, "instance.json")
        with open(self.inst_path, "w") as f:
            json.dump(instance(self.devs), f)
        self.broker = Broker(self.mqtt_port, self.work)
        if not self.broker.start():
            raise SystemExit("mosquitto did not start")
        self.sub = Subscriber(self.mqtt_port)
        self.sub.start()
        # etcd through the project's service script, in this run's own folder
        env = dict(os.environ, SVC_DIR=os.path.join(self.work, "svc"), ETCD_PORT=str(self.etcd_port),
                   ETCD_PEER_PORT=str(free_port()))
        self.svc_env = env
        subprocess.run(["bash", os.path.join(ROOT, "scripts/services.sh"), "start", "etcd"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.mgr = Manager(self.bin_dir, self.mgr_port, self.inst_path, self.work)
        if not self.mgr.start():
            raise SystemExit("fake-manager did not start")

    def write_config(self, timeout):
        etc = os.path.join(self.work, "etc")
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "config.yaml"), "w") as f:
            f.write("serviceId: soak\nproject: soak\ndriver: {id: tcp-client, name: soak}\n"
                    "driverGrpc: {host: 127.0.0.1, port: %d, waitTime: 1s}\n"
                    "log: {level: 4, format: text, output: file, outputFile: %s/driver.log}\n"
                    "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: %d}}\n"
                    "etcd: {endpoints: [\"127.0.0.1:%d\"], dialTimeout: 5s}\n"
                    "grpcClient: {etcdConfig: /tcd-soak/config.json}\n"
                    % (self.mgr_port, self.work, self.mqtt_port, self.etcd_port))
            if timeout:
                f.write("script: {timeout: %s}\n" % timeout)
        return etc

    def start_driver(self, timeout):
        etc = self.write_config(timeout)
        mark = self.mgr.mark()
        self.driver = Proc("driver", [os.path.join(self.bin_dir, "tcp-client-driver"), "--config", etc + "/"],
                           os.path.join(self.work, "driver.out"), stdin=subprocess.DEVNULL)
        ok = wait_until(60, lambda: self.mgr.seen('"StartStream"', mark) and self.mgr.seen('"code":200', mark))
        self.check("driver started (script.timeout=%s)" % (timeout or "none"), ok)
        # Let connections settle, then take the baseline.
        self.flowing("t-stream", 20)
        time.sleep(3)
        self.baseline = self.sample_now()
        log("baseline threads=%d fds=%d rss=%.1f MB" % (self.baseline[0], self.baseline[1], self.baseline[2] / 1024))

    def stop_driver(self, what):
        took, rc, killed = self.driver.stop(timeout=12)
        self.check("SIGTERM %s: exit 0 within 10 s" % what, not killed and rc == 0 and took <= 10.0,
                   "(took %.1f s, status %s)" % (took, rc))

    # -- sampling ------------------------------------------------------------------------
    def sample_now(self):
        s = proc_sample(self.driver.p.pid)
        if s:
            self.samples.append((time.time(),) + s)
        return s

    def sampler(self):
        while not self.done.is_set():
            if self.driver and self.driver.alive():
                self.sample_now()
            self.done.wait(1.0)

    def flowing(self, tid, seconds):
        start = self.sub.count(tid)
        return wait_until(seconds, lambda: self.sub.count(tid) >= start + 3, 0.2)

    def recovered(self, what, seconds=25):
        """Alive, data flowing again and back to the baseline within `seconds`."""
        if not self.check("%s: driver alive" % what, self.driver.alive()):
            return False
        b = self.baseline

        def back():
            s = self.sample_now()
            return s is not None and s[0] <= b[0] + 4 and s[1] <= b[1] + 4 and \
                (not self.args.rss_check or s[2] <= max(b[2] * 1.5, b[2] + 40 * 1024))
        ok = wait_until(seconds, back, 0.5)
        s = self.sample_now() or (0, 0, 0)
        self.check("%s: threads/fds/RSS back to baseline" % what, ok,
                   "(now threads=%d fds=%d rss=%.1f MB; baseline %d/%d/%.1f MB)"
                   % (s[0], s[1], s[2] / 1024, b[0], b[1], b[2] / 1024))
        self.check("%s: data flowing" % what, self.flowing("t-stream", seconds))
        return ok

    # -- faults --------------------------------------------------------------------------
    def fault_flap(self):
        d = self.devs["stream"]
        for mode in ("flap", "rst"):
            d.set_mode(mode)
            time.sleep(4)
            d.set_mode("stream")
        self.recovered("device flaps (close, reset)")

    def fault_noread(self):
        d = self.devs["noread"]
        d.set_mode("noread")
        mark = self.mgr.mark()
        n = 150
        for i in range(n):
            self.mgr.send('run t-noread q1 nr-%d {"name":"big","ops":[{"value":1048576}]}' % i)
            time.sleep(0.02)
        sent = lambda: self.mgr.count('"type":"sent","stream":"RunStream"', mark)
        got = lambda: self.mgr.count('"type":"result","stream":"RunStream"', mark)
        answered = wait_until(45, lambda: got() >= sent(), 0.5)
        self.check("device that stops reading: every run request answered", answered,
                   "(%d sent, %d answered)" % (sent(), got()))
        d.set_mode("stream")
        self.recovered("device that stops reading", 40)

    def fault_spin(self, with_timeout):
        d = self.devs["script"]
        before = self.sub.count("t-script")
        d.spin_pending = True
        time.sleep(3)
        if with_timeout:
            ok = wait_until(15, lambda: self.sub.count("t-script") > before + 5, 0.2)
            self.check("runaway parse handler with a time limit: later frames parsed", ok)
        else:
            # Only a new start can end it: a storm of start requests.
            self.fault_start_storm()
            ok = self.flowing("t-script", 20)
            self.check("runaway parse handler without a time limit: a new start ends it", ok)
        self.recovered("runaway parse handler")

    def fault_sleepy_timer_drop(self):
        # the t-script timer sleeps from its fifth run on; drop its device and expect frames on the
        # new connection soon after the reconnect interval
        d = self.devs["script"]
        d.drop_all(reset=True)
        ok = wait_until(8, lambda: self.flowing("t-script", 1), 0.2)
        self.check("sleeping timer + device drop: new connection read", ok)
        self.recovered("sleeping timer + device drop")

    def fault_broker_restart(self):
        self.broker.stop()
        self.sub.stop()
        time.sleep(3)
        self.broker.start()
        self.sub.start()
        self.check("broker restart: data again within 30 s", self.flowing("t-stream", 30))
        self.recovered("broker restart")

    def fault_manager_restart(self):
        self.mgr.stop()
        time.sleep(2)
        self.mgr = Manager(self.bin_dir, self.mgr_port, self.inst_path, self.work)
        self.check("manager restarted", self.mgr.start())
        mark = 0
        ok = wait_until(30, lambda: self.mgr.seen('"StartStream"', mark) and self.mgr.seen('"code":200', mark))
        self.check("manager restart: start answered again", ok)
        self.recovered("manager restart")

    def fault_start_storm(self):
        mark = self.mgr.mark()
        for _ in range(10):
            self.mgr.send("start " + self.inst_path)
            time.sleep(0.1)
        ok = wait_until(30, lambda: self.mgr.count('"stream":"StartStream"', mark) >= 20, 0.5)
        self.check("start storm: every start answered", ok,
                   "(%d lines)" % self.mgr.count('"stream":"StartStream"', mark))

    def fault_run_flood(self):
        mark = self.mgr.mark()
        for i in range(300):
            self.mgr.send('run t-stream s1 rf-%d {"name":"x","ops":[{"value":16}]}' % i)
            time.sleep(0.005)
        ok = wait_until(40, lambda: self.mgr.count('"type":"result","stream":"RunStream"', mark) >=
                        self.mgr.count('"type":"sent","stream":"RunStream"', mark), 0.5)
        self.check("run flood: every request answered", ok)
        self.recovered("run flood")

    # -- main ----------------------------------------------------------------------------
    def run(self):
        a = self.args
        self.setup()
        self.done = threading.Event()
        threading.Thread(target=self.sampler, daemon=True).start()
        deadline = time.monotonic() + a.minutes * 60
        half = time.monotonic() + a.minutes * 30
        phase_timeout = "2s"
        self.start_driver(phase_timeout)
        named = {"flap": self.fault_flap, "sleepy": self.fault_sleepy_timer_drop,
                 "noread": self.fault_noread, "spin": lambda: self.fault_spin(phase_timeout is not None),
                 "runflood": self.fault_run_flood, "broker": self.fault_broker_restart,
                 "manager": self.fault_manager_restart, "storm": self.fault_start_storm}
        faults = [named[n] for n in a.faults.split(",")]
        rnd = random.Random(a.seed)
        restarted = False
        i = 0
        try:
            while time.monotonic() < deadline:
                if not restarted and time.monotonic() >= half:
                    self.stop_driver("halfway, under load")
                    phase_timeout = None
                    self.start_driver(None)
                    restarted = True
                f = faults[i % len(faults)] if i < len(faults) else rnd.choice(faults)
                i += 1
                name = [n for n, g in named.items() if g is f][0]
                log("fault: %s" % name)
                self.injected[name] = self.injected.get(name, 0) + 1
                f()
                if not self.driver.alive():
                    self.check("driver still running", False)
                    break
            self.stop_driver("at the end")
        finally:
            self.done.set()
            for d in self.devs.values():
                d.close()
            self.mgr.stop()
            self.sub.stop()
            self.broker.stop()
            subprocess.run(["bash", os.path.join(ROOT, "scripts/services.sh"), "stop"], env=self.svc_env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(self.work, "samples.csv"), "w") as f:
            f.write("time,threads,fds,rss_kb\n")
            for s in self.samples:
                f.write("%.0f,%d,%d,%d\n" % s)
        if self.samples:
            first, last = self.samples[0], self.samples[-1]
            log("first sample threads=%d fds=%d rss=%.1f MB; last threads=%d fds=%d rss=%.1f MB; max rss=%.1f MB"
                % (first[1], first[2], first[3] / 1024, last[1], last[2], last[3] / 1024,
                   max(s[3] for s in self.samples) / 1024))
        log("faults injected: %s" % ", ".join("%s %d" % kv for kv in sorted(self.injected.items())))
        log("work folder (logs, samples.csv): %s" % self.work)
        if self.failed:
            log("failed checks: %s" % "; ".join(self.failed))
        print("soak: %d passed, %d failed" % (self.passed, len(self.failed)), flush=True)
        return 0 if not self.failed else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=2.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-rss-check", dest="rss_check", action="store_false",
                    help="leave memory out of the back-to-baseline checks (a sanitizer build, whose "
                         "quarantine of freed memory grows RSS by hundreds of MB)")
    ap.add_argument("--faults", default="flap,sleepy,noread,spin,runflood,broker,manager,storm",
                    help="comma-separated faults to cycle through (default: all)")
    args = ap.parse_args()
    sys.exit(Soak(args).run())


if __name__ == "__main__":
    main()
