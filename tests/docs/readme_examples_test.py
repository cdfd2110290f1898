#!/usr/bin/env python3
"""The README's output blocks that a run can make, made by a run against the
simulated device (its line model, as a real line paces it) and compared in
form: numbers, addresses, hashes and terminal paths aside. So the examples
cannot drift from what the programs print.

    readme_examples_test.py README CLI SIM SAMPLES_DIR
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

readme_path, cli, sim, samples = sys.argv[1:5]
readme = open(readme_path, encoding="utf-8").read()
failures = []


def block(first):
    """The lines of the README's fenced block whose first line starts with `first`."""
    inside, lines = False, []
    for line in readme.splitlines():
        if line.startswith("```"):
            if inside and lines and lines[0].startswith(first):
                return lines
            inside, lines = not inside, []
        elif inside:
            lines.append(line)
    sys.exit(f"README.md has no output block starting with {first!r}")


def form(line):
    line = re.sub(r"/dev/pts/\d+", "PORT", line)
    line = re.sub(r"\b[0-9a-f]{64}\b", "SHA256", line)
    line = re.sub(r"0x[0-9A-Fa-f]+", "HEX", line)
    return re.sub(r"\d+(\.\d+)?", "N", line)


def compare(what, shown, made, ordered=True):
    want = [form(line) for line in shown]
    got = [form(line) for line in made]
    if not ordered:
        want, got = sorted(want), sorted(got)
    if want != got:
        failures.append(f"{what}: the README shows\n  " + "\n  ".join(shown) + "\nbut the run printed\n  " +
                        "\n  ".join(made))


def start_sim(*arguments):
    device = subprocess.Popen([sim, *arguments], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = device.stdout.readline().strip()
    if not port:
        sys.exit(f"tarnwick-sim {' '.join(arguments)} did not start")
    return device, port


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def screen(raw):
    """What a terminal shows at the end of `raw`: the live table's moves
    (back N lines, clear to the end, clear the line) played, colours dropped."""
    lines, row = [""], 0
    for piece in re.split(r"(\x1b\[[0-9;]*[A-Za-z]|\r?\n)", raw):
        if piece in ("\n", "\r\n"):
            row += 1
            if row == len(lines):
                lines.append("")
        elif piece.startswith("\x1b["):
            code, number = piece[-1], piece[2:-1]
            if code == "F":
                row = max(0, row - int(number or 1))
            elif code == "J":
                del lines[row + 1:]
                lines[row] = ""
            elif code == "K":
                lines[row] = ""
        else:
            lines[row] += piece
    return [line for line in lines if line]


# The flash example: the sample program at 19,200 baud.
shown = block("$ build/bin/tarnwick-cli flash --port /dev/pts/3 samples/blink.hex")
device, port = start_sim("--line-model", "--baud", "19200")
try:
    run = subprocess.run([cli, "flash", "--port", port, os.path.join(samples, "blink.hex")], capture_output=True,
                         text=True, timeout=60)
finally:
    stop(device)
compare("the flash example", shown[1:], run.stdout.splitlines())
# The rate it prints is one a 19,200-baud line carries (1,920 bytes a second at most).
rate = re.search(r"\(([0-9.]+) bytes/s", run.stdout)
if not rate or float(rate.group(1)) > 1920:
    failures.append(f"the flash example's rate is not one a 19200-baud line carries: {run.stdout}")

# The slow-adapter line: 3,000 bytes at 115,200 baud behind a 16 ms latency timer.
shown = block("tarnwick-cli: identify's reply from")
device, port = start_sim("--line-model", "--baud", "115200", "--adapter-latency-ms", "16")
with tempfile.TemporaryDirectory() as folder:
    image = os.path.join(folder, "firmware.bin")
    with open(image, "wb") as out:
        out.write(bytes((i * 7 + 3) & 0xFF for i in range(3000)))
    try:
        run = subprocess.run([cli, "flash", "--port", port, "-b", "115200", "--settle", "0", image],
                             capture_output=True, text=True, timeout=60)
    finally:
        stop(device)
compare("the slow-adapter line", shown,
        [line for line in run.stderr.splitlines() if line.startswith("tarnwick-cli: identify's reply")])

# The station session, on a terminal as an operator sees it: four simulated
# boards in /dev/line3's place; slot3 hangs up at block 9, slot4 never answers.
shown = block("$ tarnwick-cli station --watch /dev/line3")
with tempfile.TemporaryDirectory() as folder:
    line3 = os.path.join(folder, "line3")
    os.mkdir(line3)
    controller, terminal = pty.openpty()
    environment = dict(os.environ, TERM="xterm")
    environment.pop("NO_COLOR", None)
    station = subprocess.Popen([cli, "station", "--watch", line3, "--log", "line3.log", "--stamp",
                                "0x1f0:4=counter:1000", os.path.join(samples, "blink.hex")],
                               stdin=subprocess.DEVNULL, stdout=terminal, stderr=subprocess.PIPE, cwd=folder,
                               env=environment)
    os.close(terminal)
    raw = b""
    deadline = time.monotonic() + 60
    devices = []
    try:
        # The boards are plugged in once the station watches: one that is
        # there when it starts is left alone until it is plugged in again.
        while b"Ctrl-C ends" not in raw and time.monotonic() < deadline:
            try:
                raw += os.read(controller, 65536)
            except OSError:
                break
        devices = [
            start_sim("--link", os.path.join(line3, "slot1")),
            start_sim("--link", os.path.join(line3, "slot2")),
            start_sim("--link", os.path.join(line3, "slot3"), "--hangup-after", "9"),
            start_sim("--link", os.path.join(line3, "slot4"), "--silent"),
        ]
        # Four boards' ends, the last one the port left alone after --timeout.
        while raw.count(b"left alone") < 1 or raw.count(b" s  ") < 3:
            if time.monotonic() > deadline:
                failures.append("the station did not end four boards in 60 s: " + raw.decode(errors="replace"))
                break
            try:
                raw += os.read(controller, 65536)
            except OSError:
                break
        station.send_signal(signal.SIGINT)
        while True:
            try:
                piece = os.read(controller, 65536)
            except OSError:
                break
            if not piece:
                break
            raw += piece
        station.wait(timeout=30)
    finally:
        if station.poll() is None:
            station.kill()
        os.close(controller)
        for device, _ in devices:
            stop(device)
    made = [line.replace(line3, "/dev/line3") for line in screen(raw.decode(errors="replace"))]
# The boards run side by side: their lines may come in any order.
compare("the station session", [line.removeprefix("^C") for line in shown[1:]], made, ordered=False)
if "\x1b[1;32mOK\x1b[0m".encode() not in raw:
    failures.append("the station's OK is not in colour on a terminal")

for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
