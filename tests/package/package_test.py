#!/usr/bin/env python3
"""The Debian package end to end, without installing it:

  tests/package/package_test.py --build build

Builds the package from the build folder's binary (scripts/package.sh), checks its control data
and file list, unpacks it into a temporary root and runs the unpacked binary (with its private
libnode) against mosquitto, a fake driver manager and a simulated device on 127.0.0.1 until it
publishes readings, then stops it with SIGTERM. Runs the maintainer scripts twice against stub
commands (they must be idempotent) and verifies the systemd unit with systemd-analyze.
Exit status 0 when every check passed; the last line says "package: N passed, M failed".
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pylib"))
from harness import free_port, logger, wait_until  # noqa: E402

log = logger("package")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "tcp-client-driver"
LIBDIR = "/usr/lib/" + NAME


def run(argv, timeout=120, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout, **kw)


class Checks:
    def __init__(self):
        self.passed, self.failed = 0, []

    def __call__(self, what, ok, detail=""):
        if ok:
            self.passed += 1
            log("ok   %s" % what)
        else:
            self.failed.append(what)
            log("FAIL %s %s" % (what, detail))
        return ok


class Procs:
    """Child processes of this test, ended by PID in reverse order."""

    def __init__(self):
        self.items = []

    def start(self, name, argv, out_path, **kw):
        p = subprocess.Popen(argv, stdout=open(out_path, "wb"), stderr=subprocess.STDOUT,
                             stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.items.append((name, p))
        return p

    def stop_all(self):
        for _, p in reversed(self.items):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)


def control_fields(text):
    fields, key = {}, None
    for line in text.splitlines():
        m = re.match(r"^ ([A-Za-z-]+): ?(.*)$", line)
        if m:
            key = m.group(1)
            fields[key] = m.group(2)
        elif key and line.startswith("  "):
            fields[key] += "\n" + line.strip()
    return fields


def check_metadata(ok, deb):
    info = run(["dpkg-deb", "-I", deb]).stdout
    f = control_fields(info)
    ok("control: package name and architecture", f.get("Package") == NAME and f.get("Architecture") == "amd64",
       info)
    depends = [d.strip().split(" ")[0] for d in f.get("Depends", "").split(",")]
    # The binary's own libraries and libnode's (libuv, ICU) come from Debian; V8 is private.
    want = ["libc6", "libstdc++6", "libgrpc++1.51", "libmosquitto1", "librdkafka1", "libuv1", "libicu72",
            "adduser"]
    ok("control: Depends lists the runtime libraries", all(w in depends for w in want),
       "(missing %s in %s)" % ([w for w in want if w not in depends], depends))
    ok("control: no dependency on Debian's libnode or nodejs",
       not any(d.startswith("libnode") or d == "nodejs" for d in depends), str(depends))
    ok("control: maintainer scripts and conffiles", all(s in info for s in ("postinst", "prerm", "postrm",
                                                                              "conffiles")), info)
    return f


def check_files(ok, deb):
    listing = run(["dpkg-deb", "-c", deb]).stdout
    entries = {}
    for line in listing.splitlines():
        parts = line.split(None, 5)
        if len(parts) == 6:
            path = parts[5].lstrip(".")
            entries[path.split(" -> ")[0].rstrip("/") or "/"] = (parts[0], parts[1], parts[5])
    want = {
        LIBDIR + "/" + NAME: "-rwxr-xr-x",
        LIBDIR + "/libnode.so.108": "-rw-r--r--",
        "/usr/bin/" + NAME: "lrwxrwxrwx",
        "/etc/%s/config.yaml" % NAME: "-rw-r--r--",
        "/lib/systemd/system/%s.service" % NAME: "-rw-r--r--",
        "/usr/share/doc/%s/copyright" % NAME: "-rw-r--r--",
    }
    for path, mode in want.items():
        got = entries.get(path)
        ok("file %s %s" % (mode, path), got is not None and got[0] == mode, str(got))
    ok("every file owned by root", all(e[1] == "root/root" for e in entries.values()),
       str([p for p, e in entries.items() if e[1] != "root/root"][:5]))
    link = entries.get("/usr/bin/" + NAME, ("", "", ""))[2]
    ok("/usr/bin link points at the private folder", link.endswith("-> ../lib/%s/%s" % (NAME, NAME)), link)
    # Nothing that could replace or shadow the machine's Node.js or a system library.
    shadow = [p for p in entries if re.match(r"^/usr/(lib/x86_64-linux-gnu|lib/node|include|bin/node|"
                                             r"local)(/|$)", p) or p.startswith("/lib/x86_64")]
    ok("nothing in the system library or Node.js folders", not shadow, str(shadow))


def check_unit(ok, root, work):
    unit = os.path.join(root, "lib/systemd/system/%s.service" % NAME)
    text = open(unit).read()
    for key in ("Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
                "PrivateTmp=yes", "PrivateDevices=yes", "CapabilityBoundingSet=\n", "RestrictAddressFamilies=",
                "User=" + NAME, "StateDirectory=" + NAME, "LogsDirectory=" + NAME,
                "ExecStart=/usr/bin/%s --config /etc/%s/" % (NAME, NAME)):
        ok("unit has %s" % key.strip(), key in text)
    if not shutil.which("systemd-analyze"):
        log("skip systemd-analyze verify: systemd-analyze is not installed (scripts/install-deps.sh adds it)")
        return
    # verify resolves ExecStart and the unit's dependencies below --root: the unpacked package
    # plus a copy of this machine's unit folder, so no booted systemd is needed.
    vroot = os.path.join(work, "verify-root")
    shutil.copytree(root, vroot, symlinks=True)
    units = os.path.join(vroot, "lib/systemd/system")
    for d in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        if os.path.isdir(d):
            for n in os.listdir(d):
                src, dst = os.path.join(d, n), os.path.join(units, n)
                if not os.path.lexists(dst) and os.path.isfile(src) and not os.path.islink(src):
                    shutil.copy(src, dst)
            break
    r = run(["systemd-analyze", "verify", "--root=" + vroot, "/lib/systemd/system/%s.service" % NAME])
    if r.returncode != 0 and re.search(r"(Failed to (connect|initialize)|System has not been booted|"
                                       r"Operation not permitted)", r.stdout):
        log("skip systemd-analyze verify: cannot run in this container: %s" % r.stdout.strip()[:300])
        return
    ok("systemd-analyze verify", r.returncode == 0 and not r.stdout.strip(), r.stdout)
    r = run(["systemd-analyze", "security", "--offline=yes", "--root=" + vroot,
             "/lib/systemd/system/%s.service" % NAME])
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\w+)", r.stdout)
    if m:
        log("systemd-analyze security: exposure %s %s" % (m.group(1), m.group(2)))
    ok("systemd-analyze security rates the sandbox OK", m is not None and m.group(2) == "OK", r.stdout[-400:])


STUB = """#!/bin/sh
# records the call; getent answers from what addgroup/adduser recorded
echo "$(basename "$0") $*" >> "$STUB_LOG"
case "$(basename "$0")" in
  getent) grep -q "^$1 $2\\$" "$STUB_STATE" 2>/dev/null ;;
  addgroup) echo "group $3" >> "$STUB_STATE" ;;
  adduser) echo "passwd $(eval echo \\${$#})" >> "$STUB_STATE" ;;
  deb-systemd-helper) [ "$1" = --quiet ] && [ "$2" = was-enabled ] && exit 0; exit 0 ;;
esac
"""


def check_maintainer_scripts(ok, root, work):
    """Both runs of configure must succeed and create the user and group once."""
    control = os.path.join(work, "control")
    run(["dpkg-deb", "-e", os.path.join(work, "pkg.deb"), control])
    stubs = os.path.join(work, "stubs")
    os.makedirs(stubs)
    for n in ("getent", "addgroup", "adduser", "deb-systemd-helper", "systemctl", "chgrp", "chmod"):
        with open(os.path.join(stubs, n), "w") as f:
            f.write(STUB)
        os.chmod(os.path.join(stubs, n), 0o755)
    env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], STUB_LOG=os.path.join(work, "stub.log"),
               STUB_STATE=os.path.join(work, "stub.state"))
    steps = [("postinst", "configure", ""), ("postinst", "configure", ""), ("postinst", "configure", "4.0.0"),
             ("prerm", "upgrade", "9.9"), ("prerm", "remove"), ("postrm", "remove"), ("prerm", "remove"),
             ("postrm", "remove")]
    codes = []
    for script, *args in steps:
        r = run(["sh", "-e", os.path.join(control, script)] + [a for a in args], env=env, timeout=30)
        codes.append((script, args, r.returncode, r.stdout.strip()))
    ok("maintainer scripts succeed on every repeated step", all(c[2] == 0 for c in codes),
       str([c for c in codes if c[2] != 0]))
    calls = open(env["STUB_LOG"]).read().splitlines() if os.path.exists(env["STUB_LOG"]) else []
    adds = [c for c in calls if c.startswith(("addgroup", "adduser"))]
    ok("the system user and group are created once", len(adds) == 2 and "--system" in adds[1], str(adds))


def check_runs(ok, root, build, work):
    """The unpacked binary (private libnode) publishes the demo device's readings."""
    binary = os.path.join(root, LIBDIR.lstrip("/"), NAME)
    r = run(["objdump", "-p", binary])
    runpath = re.findall(r"^\s+R(?:UN)?PATH\s+(\S+)", r.stdout, re.M)
    ok("binary RUNPATH is %s" % LIBDIR, runpath == [LIBDIR], str(runpath))

    procs = Procs()
    svc_env = None
    try:
        mqtt_port, mgr_port, dev_port, etcd_port = free_port(), free_port(), free_port(), free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % mqtt_port)
        procs.start("mosquitto", ["mosquitto", "-c", conf], os.path.join(work, "mosquitto.log"))
        # etcd through the project's service script, in this test's own folder and ports.
        svc_env = dict(os.environ, SVC_DIR=os.path.join(work, "svc"), ETCD_PORT=str(etcd_port),
                       ETCD_PEER_PORT=str(free_port()))
        r = run(["bash", os.path.join(ROOT, "scripts/services.sh"), "start", "etcd"], env=svc_env, timeout=90)
        if not ok("etcd started", r.returncode == 0, r.stdout[-1000:]):
            return
        bindir = os.path.join(build, "bin")
        procs.start("device-sim", [os.path.join(bindir, "device-sim"), "--listen", "127.0.0.1:%d" % dev_port,
                                   "--devices", "A,B", "--period-ms", "200"], os.path.join(work, "device.log"))
        inst = os.path.join(work, "instance.json")
        with open(os.path.join(ROOT, "etc/demo-instance.json")) as f:
            text = f.read().replace("127.0.0.1:19600", "127.0.0.1:%d" % dev_port)
        with open(inst, "w") as f:
            f.write(text)
        mgr_out = os.path.join(work, "manager.out")
        procs.start("fake-manager", [os.path.join(bindir, "fake-manager"), "--listen", "127.0.0.1:%d" % mgr_port,
                                     "--instance", inst], mgr_out, stdin=subprocess.PIPE)
        if not ok("fake-manager listening", wait_until(20, lambda: '"listening"' in open(mgr_out).read())):
            return
        got = []
        sub = procs.start("mosquitto_sub", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt_port), "-v",
                                            "-t", "data/#"], os.path.join(work, "sub.raw"))
        del sub

        def count_data():
            with open(os.path.join(work, "sub.raw"), errors="replace") as f:
                got[:] = [line for line in f if line.startswith("data/")]
            return len(got) >= 3

        etc = os.path.join(work, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "config.yaml"), "w") as f:
            f.write("serviceId: package-test\nproject: demo\ndriver: {id: tcp-client, name: TCP-Client}\n"
                    "driverGrpc: {host: 127.0.0.1, port: %d, waitTime: 1s}\n"
                    "log: {level: 4, format: text, output: stdout}\n"
                    "mq: {type: mqtt, mqtt: {host: 127.0.0.1, port: %d}}\n"
                    "etcd: {endpoints: [\"127.0.0.1:%d\"], dialTimeout: 2s}\n"
                    "grpcClient: {etcdConfig: /tcd-package/config.json}\n" % (mgr_port, mqtt_port, etcd_port))
        # The unpacked tree is not at /, so the loader is pointed at its library folder.
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, LIBDIR.lstrip("/")))
        drv_out = os.path.join(work, "driver.out")
        drv = procs.start("driver", [binary, "--config", etc + "/"], drv_out, env=env, cwd=work)
        published = wait_until(45, lambda: count_data() or drv.poll() is not None)
        alive = drv.poll() is None
        ok("unpacked binary runs", alive, open(drv_out, errors="replace").read()[-2000:])
        if alive:
            maps = open("/proc/%d/maps" % drv.pid).read()
            libnode = sorted({l.split()[-1] for l in maps.splitlines() if "libnode" in l})
            ok("libnode loaded from the package", libnode == [os.path.join(root, LIBDIR.lstrip("/"),
                                                                           "libnode.so.108")], str(libnode))
        ok("readings published on MQTT", published and len(got) >= 3,
           "(%d messages)\n%s" % (len(got), open(drv_out, errors="replace").read()[-2000:]))
        if got:
            log("first message: %s" % got[0].strip()[:200])
        if alive:
            t0 = time.monotonic()
            drv.send_signal(signal.SIGTERM)
            try:
                rc = drv.wait(12)
            except subprocess.TimeoutExpired:
                rc = None
            took = time.monotonic() - t0
            ok("SIGTERM ends it with 0 within 10 s", rc == 0 and took <= 10, "(status %s, %.1f s)" % (rc, took))
    finally:
        procs.stop_all()
        if svc_env:
            run(["bash", os.path.join(ROOT, "scripts/services.sh"), "stop"], env=svc_env, timeout=90)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    ok = Checks()
    work = tempfile.mkdtemp(prefix="tcd-package-")
    try:
        # gzip: xz would spend most of this test's time compressing.
        env = dict(os.environ, PKG_COMPRESS="gzip", PKG_COMPRESS_LEVEL="1")
        t0 = time.monotonic()
        r = run(["bash", os.path.join(ROOT, "scripts/package.sh"), build, os.path.join(build, "package-test")],
                env=env, timeout=600)
        deb = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
        if not ok("scripts/package.sh builds %s_<version>_amd64.deb" % NAME,
                  r.returncode == 0 and re.search(r"/%s_[0-9.]+_amd64\.deb$" % NAME, deb) is not None, r.stdout):
            return 1
        log("built %s (%.1f MB) in %.0f s" % (deb, os.path.getsize(deb) / 1e6, time.monotonic() - t0))
        shutil.copy(deb, os.path.join(work, "pkg.deb"))
        check_metadata(ok, deb)
        check_files(ok, deb)
        root = os.path.join(work, "root")
        r = run(["dpkg-deb", "-x", deb, root])
        if not ok("dpkg-deb -x", r.returncode == 0, r.stdout):
            return 1
        check_runs(ok, root, build, work)
        check_maintainer_scripts(ok, root, work)
        check_unit(ok, root, work)
    finally:
        if ok.failed:
            log("work folder: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
        print("package: %d passed, %d failed" % (ok.passed, len(ok.failed)), flush=True)
    return 0 if not ok.failed else 1


if __name__ == "__main__":
    sys.exit(main())
