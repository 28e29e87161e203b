"""Small helpers shared by the Python drivers of the benchmarks and tests (bench/e2e, bench/scale,
bench/soak, tests/package): loopback ports, bounded polling and timestamped progress lines."""
import socket
import time


def logger(tag):
    """A print function that prefixes each line with "[tag HH:MM:SS]" and flushes it."""
    def log(msg):
        print("[%s %s] %s" % (tag, time.strftime("%H:%M:%S"), msg), flush=True)
    return log


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(seconds, pred, step=0.1):
    """Polls pred every `step` seconds for at most `seconds`; its last answer."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()
