"""Flash PIC18 boards that run the Tarnwick serial bootloader, from Python.

    import tarnwick

    print(tarnwick.ports())
    result = tarnwick.flash("/dev/ttyUSB0", "firmware.hex", baud=115200)
    print(f"{result.bytes} bytes in {result.seconds:.2f} s")

Every failure is an exception under tarnwick.Error whose text is the line
tarnwick-cli prints for it. A run holds the interpreter's lock only to call
on_progress, so other threads go on meanwhile; Ctrl-C ends a run with the
port put back as it was found, and raises KeyboardInterrupt after that.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import signal
import subprocess
import threading
from typing import Callable, Optional, Union

from . import _tarnwick

__all__ = [
    "Cancel", "CannotOpen", "BadArgument", "DeviceFault", "Error", "ImageRefused", "Interrupted", "LineLost",
    "NoReply", "Port", "PortBusy", "Progress", "Refused", "ResetFailed", "Result", "Sim", "WrongKind", "flash",
    "identify", "ports", "version",
]

version: str = _tarnwick.version

# tarnwick-cli's defaults, from the library.
_BAUD = _tarnwick.defaults["baud"]
_TIMEOUT = _tarnwick.defaults["timeout_ms"] / 1000
_SETTLE = _tarnwick.defaults["settle_ms"] / 1000
_RESET_PULSE = _tarnwick.defaults["reset_ms"] / 1000


@dataclasses.dataclass(frozen=True)
class Port:
    """A serial port and what the system knows of the device behind it ("" when unknown)."""

    name: str
    usb: bool
    usb_id: str
    maker: str
    product: str
    serial: str
    by_id: str
    driver: str


@dataclasses.dataclass(frozen=True)
class Result:
    """How a run went: the figures tarnwick-cli prints and logs."""

    port: str
    bootloader: Optional[str]  # "plain" or "encrypted"; None when none answered
    bytes: int
    crc32: int
    seconds: float  # from the first identify to the end
    settle_seconds: float
    waited_seconds: float
    resends: int  # blocks sent again because the device asked for them
    round_trip_ms: Optional[float]  # identify's round trip; None when not measured
    advice: str  # a line on a slow USB adapter, or ""
    partial_image: bool  # the device holds part of the image and needs flashing again


@dataclasses.dataclass(frozen=True)
class Progress:
    """One step of a run, in order: "waiting_for_port" and "waiting" (with wait=True, when the port or
    the bootloader is not there yet), "identified", then "writing" for every block the device takes."""

    stage: str
    bytes: int
    total: int
    bootloader: Optional[str]
    round_trip_ms: Optional[float]


class Error(Exception):
    """A run that did not end with the whole image in the device (or no answer to identify)."""

    kind = "internal"

    def __init__(self, message: str, result: Optional[Result] = None):
        super().__init__(message)
        self.message = message
        self.result = result


class Refused(Error):
    kind = "refused"


class NoReply(Error):
    kind = "no_reply"


class LineLost(Error):
    kind = "line_lost"


class DeviceFault(Error):
    kind = "device_fault"


class WrongKind(Error):
    kind = "wrong_kind"


class Interrupted(Error):
    kind = "interrupted"


class CannotOpen(Error):
    kind = "cannot_open"


class PortBusy(CannotOpen):
    kind = "port_busy"


class ResetFailed(Error):
    kind = "reset_failed"


class ImageRefused(Error):
    kind = "image_refused"


class BadArgument(Error, ValueError):
    kind = "bad_argument"


_errors = {error.kind: error for error in (Error, Refused, NoReply, LineLost, DeviceFault, WrongKind, Interrupted,
                                           CannotOpen, PortBusy, ResetFailed, ImageRefused, BadArgument)}


class Cancel:
    """Ends the runs given it, from any thread: cancel() and they end at their next wait (Interrupted)."""

    def __init__(self) -> None:
        self._token = _tarnwick.Canceller()

    def cancel(self) -> None:
        self._token.cancel()

    def reset(self) -> None:
        self._token.reset()


_resets = {None: 0, "none": 0, "dtr": 1, "rts": 2, "dtr-inverted": 3, "rts-inverted": 4}
_kinds = {None: 0, "any": 0, "plain": 1, "encrypted": 2}
_formats = {"auto": 0, "bin": 1, "hex": 2}


def _whole(name: str, value: object, limits: str) -> int:
    lowest, highest = _tarnwick.limits[limits]
    if isinstance(value, bool) or not isinstance(value, int) or not lowest <= value <= highest:
        raise BadArgument(f"{name} wants a whole number from {lowest} to {highest}, not {value!r}")
    return value


def _milliseconds(name: str, seconds: object, limits: str) -> int:
    lowest, highest = _tarnwick.limits[limits]
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not (
            lowest <= seconds * 1000 <= highest):
        raise BadArgument(f"{name} wants seconds from {lowest / 1000:g} to {highest / 1000:g}, not {seconds!r}")
    return max(lowest, round(seconds * 1000))


def _choice(name: str, value: object, table: dict) -> int:
    if not isinstance(value, (str, type(None))) or value not in table:
        words = ", ".join(repr(word) for word in table if word is not None)
        raise BadArgument(f"{name} is one of {words}, not {value!r}")
    return table[value]


def _options(baud, timeout, settle, wait, reset, reset_pulse, after_reset, expect, base, format) -> dict:
    return {
        "baud": _whole("baud", baud, "baud"),
        "timeout_ms": _milliseconds("timeout", timeout, "timeout_ms"),
        "settle_ms": _milliseconds("settle", settle, "settle_ms"),
        "wait": bool(wait),
        "reset": _choice("reset", reset, _resets),
        "reset_ms": _milliseconds("reset_pulse", reset_pulse, "reset_ms"),
        "after_reset": bool(after_reset),
        "expect": _choice("expect", expect, _kinds),
        "base": -1 if base is None else _whole("base", base, "base"),
        "format": _choice("format", format, _formats),
    }


def _port_name(port: Union[str, os.PathLike, Port]) -> str:
    if isinstance(port, Port):
        return port.name
    if isinstance(port, (str, os.PathLike)) and os.fspath(port):
        return os.fspath(port)
    raise BadArgument(f"port wants a port's name or path, not {port!r}")


def _progress_hook(on_progress: Optional[Callable[[Progress], object]]):
    if on_progress is None:
        return None
    if not callable(on_progress):
        raise BadArgument(f"on_progress wants a function, not {on_progress!r}")
    return lambda facts: on_progress(Progress(**facts))


def _ended(port: str, facts: dict) -> Result:
    error = facts.pop("error")
    message = facts.pop("message")
    result = Result(port=port, **facts)
    if error != "ok":
        raise _errors.get(error, Error)(message, result)
    return result


def ports() -> list[Port]:
    """The machine's serial ports, sorted, with the USB facts the system shows."""
    return [Port(**facts) for facts in _tarnwick.ports()]


def identify(port: Union[str, os.PathLike, Port], *, baud: int = _BAUD, timeout: float = _TIMEOUT, wait: bool = False,
             reset: Optional[str] = None, reset_pulse: float = _RESET_PULSE, expect: Optional[str] = None,
             on_progress: Optional[Callable[[Progress], object]] = None, cancel: Optional[Cancel] = None) -> Result:
    """Asks the bootloader on `port` who it is; Result.bootloader names the kind."""
    name = _port_name(port)
    options = _options(baud, timeout, 0, wait, reset, reset_pulse, False, expect, None, "auto")
    facts = _tarnwick.identify(name, options, _progress_hook(on_progress), None if cancel is None else cancel._token)
    return _ended(name, facts)


def flash(port: Union[str, os.PathLike, Port], image: Union[str, os.PathLike, bytes, bytearray, memoryview], *,
          baud: int = _BAUD, timeout: float = _TIMEOUT, settle: float = _SETTLE, wait: bool = False,
          reset: Optional[str] = None, reset_pulse: float = _RESET_PULSE, after_reset: bool = False,
          expect: Optional[str] = None, base: Optional[int] = None, format: str = "auto",
          on_progress: Optional[Callable[[Progress], object]] = None, cancel: Optional[Cancel] = None) -> Result:
    """Writes `image` (a file's path, or its content as bytes) into the device on `port`.

    Returns once the device has confirmed the whole image; raises an Error
    (NoReply, Refused, LineLost, WrongKind, ImageRefused, PortBusy, ...)
    otherwise, whose text is tarnwick-cli's line for it.
    """
    name = _port_name(port)
    options = _options(baud, timeout, settle, wait, reset, reset_pulse, after_reset, expect, base, format)
    hook = _progress_hook(on_progress)
    token = None if cancel is None else cancel._token
    if isinstance(image, (str, os.PathLike)):
        facts = _tarnwick.flash_file(name, os.fspath(image), options, hook, token)
    elif isinstance(image, (bytes, bytearray, memoryview)):
        facts = _tarnwick.flash_image(name, image, options, hook, token)
    else:
        raise BadArgument(f"image wants a file's path or its bytes, not {type(image).__name__}")
    return _ended(name, facts)


class Sim:
    """The simulated bootloader (tarnwick-sim) on a pseudo-terminal, for a test:

        with tarnwick.Sim("--line-model", "--baud", "115200") as sim:
            tarnwick.flash(sim.port, image, baud=115200)

    `arguments` are tarnwick-sim's options. The program is $TARNWICK_SIM, or
    tarnwick-sim on PATH. Its lines after the first (what it received) are
    kept in `lines`.
    """

    def __init__(self, *arguments: str, program: Optional[str] = None, start_timeout: float = 10.0):
        self.arguments = [str(argument) for argument in arguments]
        self.program = program or os.environ.get("TARNWICK_SIM") or shutil.which("tarnwick-sim")
        self.start_timeout = start_timeout
        self.port = ""
        self.lines: list[str] = []
        self.process: Optional[subprocess.Popen] = None
        self._reader: Optional[threading.Thread] = None

    @property
    def pid(self) -> int:
        return self.process.pid if self.process else -1

    def __enter__(self) -> "Sim":
        if not self.program:
            raise FileNotFoundError("tarnwick-sim is not on PATH; install the package tarnwick or set TARNWICK_SIM")
        self.process = subprocess.Popen([self.program, *self.arguments], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first: list[str] = []
        reader = threading.Thread(target=lambda: first.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(self.start_timeout)
        if not first or not first[0].strip():
            error = self._stop_and_tell()
            raise RuntimeError(f"{self.program} gave no terminal: {error.strip() or 'it said nothing'}")
        self.port = first[0].strip()
        self._reader = threading.Thread(target=self._keep_lines, daemon=True)
        self._reader.start()
        return self

    def _keep_lines(self) -> None:
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def _stop_and_tell(self) -> str:
        self.stop()
        return self.process.stderr.read() if self.process and self.process.stderr else ""

    def stop(self) -> None:
        """Stops the device (by its pid) and waits for it."""
        if self.process is None or self.process.poll() is not None:
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def __exit__(self, *exception) -> None:
        self.stop()
        if self._reader is not None:
            self._reader.join(5)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()
