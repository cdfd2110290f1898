#!/usr/bin/env python3
"""The Win32 window under Wine programs a simulated chip over a mapped COM
port: the window tests' whole run (tests/wine/window_test.cpp,
RunningProgram.ProgramsAWholeImage) with the chip in place of the simulated
device.

That run compares the image with the file named in TARNWICK_TEST_SAVED once
the window shows 固件完成. The chip keeps no such file: the bridge writes the
part's program memory as the chip's done leaves (before finish starts the
image, which is random bytes there), and this script writes the file from
0x0800 of it.

  wine_window_test.py PREFIX WINDOW_TESTS_EXE BRIDGE FIRMWARE_DIR
"""
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from chip import Chip, ChipError  # noqa: E402

here = Path(__file__).resolve().parent
image_size = 1000  # the window test's image


def main():
    prefix, window_tests, bridge, firmware = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="tarnwick-wine-chip-") as folder:
        try:
            # The window's rate box starts at 19,200, and the test leaves it so.
            chip = Chip(bridge, firmware, "18f452", 19200, folder, dump_at_done=True)
        except ChipError as error:
            print(f"FAILED: {error}", file=sys.stderr)
            return 1
        saved = Path(folder) / "saved.bin"
        stop = threading.Event()

        def watch():
            while not stop.wait(0.05):
                if chip.dump.exists():
                    saved.write_bytes(chip.dump.read_bytes()[0x800:0x800 + image_size])
                    return

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            run = subprocess.run([str(here.parent / "wine" / "run_under_wine.sh"), "--prefix", prefix, "--display",
                                  "--terminal", str(chip.port), "--saved", str(saved), "--", window_tests,
                                  "--gtest_filter=RunningProgram.ProgramsAWholeImage"])
        finally:
            stop.set()
            watcher.join()
            chip.stop()
        if run.returncode != 0:
            print("--- gpsim said:", file=sys.stderr)
            print(chip.log_path.read_text(errors="replace")[-2000:], file=sys.stderr)
        return run.returncode


if __name__ == "__main__":
    sys.exit(main())
