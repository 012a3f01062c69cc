#!/usr/bin/env python3
"""Start-up time and idle memory of the velmora-desktop program, nothing paired.

Run it with a keyring of its own (the figures include the Secret Service calls):

    Tests/Support/with-keyring.sh Benchmarks/DesktopApp/desktop-startup.py build/ci/desktop/velmora-desktop \
        [RUNS [build/ci/Benchmarks/DesktopApp/BareQuickWindow]]

It starts a private X server (Xvfb), and each run launches the program there with the software Qt
Quick backend and VELMORA_REPORT_FIRST_FRAME set, so that it writes one line on standard error when
its main window's first frame has been swapped; the time from the launch to that line is the start-up
figure. The program then stays idle for three seconds, its resident memory now (VmRSS) and at its
peak (VmHWM) is read from /proc, and it is ended. The first run creates this computer's identity in
the keyring; the others load it. With a baseline program (a bare Qt Quick window that writes the same
line), each run of the program is followed by one of the baseline, so that both meet the same load,
and the ratios are printed. The last run's resident memory is also split by mapping (its heap, other
anonymous memory, thread stacks, each library) from /proc/PID/smaps.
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
    memory["split"] = resident_split(child.pid)
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    return shown, memory


def resident_split(pid):
    """Resident KiB by mapping: "[heap]", "anonymous", "[stack]", or a file's name."""
    split = {}
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                path = fields[5] if len(fields) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else (path or "anonymous")
            elif fields[0] == "Rss:":
                split[name] = split.get(name, 0) + int(fields[1])
    return split


def print_split(split, top=14):
    total = sum(split.values())
    files = sum(kib for name, kib in split.items() if not name.startswith("[") and name != "anonymous")
    print(f"last run's resident memory, {total / 1024:.1f} MiB: heap {split.get('[heap]', 0) / 1024:.1f} MiB, "
          f"other anonymous (arenas, thread stacks, pixmaps) {split.get('anonymous', 0) / 1024:.1f} MiB, "
          f"mapped files {files / 1024:.1f} MiB; largest files:")
    named = sorted(((kib, name) for name, kib in split.items()
                    if not name.startswith("[") and name != "anonymous"), reverse=True)
    print("  " + ", ".join(f"{name} {kib / 1024:.1f}" for kib, name in named[:top]))


def kib(memory, key):
    return int(memory[key].split()[0])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.environ.get("VELMORA_KEYRING_UNAVAILABLE"):
        sys.exit("no keyring: " + os.environ["VELMORA_KEYRING_UNAVAILABLE"])
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    bare = sys.argv[3] if len(sys.argv) > 3 else None
    load = open("/proc/loadavg").read().split()[:3]
    server, display = start_xvfb()
    try:
        environment = dict(os.environ, DISPLAY=display, QT_QUICK_BACKEND="software",
                           VELMORA_REPORT_FIRST_FRAME="1")
        for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            environment.pop(name, None)
        first, first_memory = one_run(program, environment)
        times, rss, peaks = [], [], []
        bare_times, bare_rss = [], []
        for _ in range(runs):
            shown, memory = one_run(program, environment)
            times.append(shown)
            rss.append(kib(memory, "VmRSS"))
            peaks.append(kib(memory, "VmHWM"))
            if bare:
                bare_shown, bare_memory = one_run(bare, environment)
                bare_times.append(bare_shown)
                bare_rss.append(kib(bare_memory, "VmRSS"))
    finally:
        server.terminate()
        server.wait()
    end_load = open("/proc/loadavg").read().split()[:3]
    print(f"load average at the start: {' '.join(load)}; at the end: {' '.join(end_load)}")
    print(f"first run (identity created): {first:.1f} ms to the first frame; "
          f"VmRSS {first_memory['VmRSS']}, VmHWM {first_memory['VmHWM']}")
    print(f"{runs} runs (identity loaded): launch to first frame median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f} ms, max {max(times):.1f} ms")
    print(f"idle {IDLE_SECONDS} s after the first frame: VmRSS median {statistics.median(rss) / 1024:.1f} MiB, "
          f"VmHWM median {statistics.median(peaks) / 1024:.1f} MiB (max {max(peaks) / 1024:.1f} MiB); "
          f"threads {memory['Threads']}")
    if bare:
        print(f"bare Qt Quick window, same runs: first frame median {statistics.median(bare_times):.1f} ms "
              f"(min {min(bare_times):.1f}, max {max(bare_times):.1f}); idle VmRSS median "
              f"{statistics.median(bare_rss) / 1024:.1f} MiB; threads {bare_memory['Threads']}")
        print(f"ratio of the medians: first frame {statistics.median(times) / statistics.median(bare_times):.2f} x, "
              f"idle VmRSS {statistics.median(rss) / statistics.median(bare_rss):.2f} x")
    print_split(memory["split"])


main()
