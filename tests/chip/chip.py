"""A simulated PIC18 running our bootloader on a pseudo-terminal, for the
scripts among the chip tests and for bench/chip_speed: gpsim runs the part
headless with our bridge module on its USART pins (see chip.h, its C++ twin).
"""
import os
import signal
import subprocess
import time
from pathlib import Path

# gpsim's name, the clock, the end of program memory.
parts = {
    "18f452": ("p18f452", 40_000_000, 0x8000),
    "18f4550": ("p18f4550", 48_000_000, 0x8000),
    "18f4620": ("p18f4620", 40_000_000, 0x10000),
}
application_start = 0x0800


class ChipError(Exception):
    pass


class Chip:
    """Starts the part as a new one programmed with the bootloader alone, the
    rest of its flash erased; stop() ends it by its pid."""

    def __init__(self, bridge, firmware_dir, part, baud, folder, realtime=False, dump_at_done=False):
        name, clock, flash_end = parts[part]
        self.folder = Path(folder)
        loaded = self.folder / "chip.hex"
        subprocess.run(["srec_cat", str(Path(firmware_dir) / f"tarnwick-boot-{part}-{baud}.hex"), "-intel",
                        "-fill", "0xFF", "0", str(flash_end), "-o", str(loaded), "-intel"], check=True)
        self.port = self.folder / "port"
        self.dump = self.folder / "memory.bin"
        script = self.folder / "chip.stc"
        # gpsim runs its script from the script's folder: every path is absolute.
        script.write_text(f"load {loaded}\nfrequency {clock}\nmodule library {Path(bridge).resolve()}\n"
                          "module load tarnwick_bridge bridge\nnode tx\nattach tx portc6 bridge.from_chip\n"
                          "node rx\nattach rx portc7 bridge.to_chip\nrun\n")
        env = dict(os.environ, TARNWICK_BRIDGE_LINK=str(self.port), TARNWICK_BRIDGE_DUMP=str(self.dump),
                   TARNWICK_BRIDGE_BAUD=str(baud), TARNWICK_BRIDGE_REALTIME="1" if realtime else "0",
                   TARNWICK_BRIDGE_DUMP_AT_DONE="1" if dump_at_done else "0")
        self.log_path = self.folder / "gpsim.log"
        self.log = open(self.log_path, "wb")
        # gpsim's command line reads standard input once the part runs; a pipe
        # that stays open keeps it waiting instead of spinning at its end.
        self.process = subprocess.Popen(["gpsim", "-i", "-p", name, "-c", str(script)], stdin=subprocess.PIPE,
                                        stdout=self.log, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 10
        while not self.port.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                said = self.log_path.read_text(errors="replace")[-600:]
                self.stop()
                raise ChipError(f"the chip cannot start: {said}")
            time.sleep(0.01)

    def program_memory(self):
        """The part's whole program memory as it is now."""
        self.dump.unlink(missing_ok=True)
        self.process.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + 10
        while not self.dump.exists():
            if time.monotonic() > deadline:
                raise ChipError("the chip did not write its program memory")
            time.sleep(0.01)
        return self.dump.read_bytes()

    def application_memory(self, size):
        return self.program_memory()[application_start:application_start + size]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()
