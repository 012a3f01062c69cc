#!/usr/bin/env python3
"""Start-up time and idle memory of the velmora-desktop program, nothing paired.

Run it with a keyring of its own (the figures include the Secret Service calls):

    Tests/Support/with-keyring.sh Benchmarks/DesktopApp/desktop-startup.py build/ci/desktop/velmora-desktop [RUNS]

It starts a private X server (Xvfb), and each run launches the program there with the software Qt
Quick backend and VELMORA_REPORT_FIRST_FRAME set, so that it writes one line on standard error when
its main window's first frame has been swapped; the time from the launch to that line is the start-up
figure. The program then stays idle for three seconds, its resident memory now (VmRSS) and at its
peak (VmHWM) is read from /proc, and it is ended. The first run creates this computer's identity in
the keyring; the others load it.
"""
import os
import selectors
import signal
import statistics
import subprocess
import sys
import time

FIRST_FRAME = b"velmora: first frame swapped"
IDLE_SECONDS = 3


def start_xvfb():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display:
        number = display.readline().strip()
    if not number:
        sys.exit("Xvfb did not report its display")
    return server, ":" + number


def one_run(program, environment):
    start = time.perf_counter()
    child = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
    watcher = selectors.DefaultSelector()
    watcher.register(child.stderr, selectors.EVENT_READ)
    output = b""
    shown = None
    while shown is None:
        if time.perf_counter() - start > 30 or not watcher.select(timeout=30):
            child.kill()
            sys.exit("no first frame within 30 s:\n" + output.decode(errors="replace"))
        chunk = os.read(child.stderr.fileno(), 4096)
        if not chunk:
            child.wait()
            sys.exit("velmora-desktop ended before its first frame:\n" + output.decode(errors="replace"))
        output += chunk
        if FIRST_FRAME in output:
            shown = (time.perf_counter() - start) * 1000
    time.sleep(IDLE_SECONDS)
    memory = {}
    with open(f"/proc/{child.pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS", "Threads"):
                memory[key] = value.strip()
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    return shown, memory


def kib(memory, key):
    return int(memory[key].split()[0])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.environ.get("VELMORA_KEYRING_UNAVAILABLE"):
        sys.exit("no keyring: " + os.environ["VELMORA_KEYRING_UNAVAILABLE"])
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    load = open("/proc/loadavg").read().split()[:3]
    server, display = start_xvfb()
    try:
        environment = dict(os.environ, DISPLAY=display, QT_QUICK_BACKEND="software",
                           VELMORA_REPORT_FIRST_FRAME="1")
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            environment.pop(name, None)
        first, first_memory = one_run(program, environment)
        times, rss, peaks = [], [], []
        for _ in range(runs):
            shown, memory = one_run(program, environment)
            times.append(shown)
            rss.append(kib(memory, "VmRSS"))
            peaks.append(kib(memory, "VmHWM"))
    finally:
        server.terminate()
        server.wait()
    print(f"load average at the start: {' '.join(load)}")
    print(f"first run (identity created): {first:.1f} ms to the first frame; "
          f"VmRSS {first_memory['VmRSS']}, VmHWM {first_memory['VmHWM']}")
    print(f"{runs} runs (identity loaded): launch to first frame median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms")
    print(f"idle {IDLE_SECONDS} s after the first frame: VmRSS median {statistics.median(rss) / 1024:.1f} MiB, "
          f"VmHWM median {statistics.median(peaks) / 1024:.1f} MiB (max {max(peaks) / 1024:.1f} MiB); "
          f"threads {memory['Threads']}")


main()
