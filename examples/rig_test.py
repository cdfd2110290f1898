"""A test rig's pytest file: flashes the firmware into every board on the rig.

    TARNWICK_RIG_PORTS=/dev/ttyUSB0,/dev/ttyUSB1 TARNWICK_RIG_IMAGE=build/firmware.hex pytest-3 rig_test.py

Each port is a fixture of its own, so the report names the board that
failed. Without TARNWICK_RIG_PORTS the rig is two simulated boards
(tarnwick-sim), and without TARNWICK_RIG_IMAGE the image is the sample
program that the package installs.
"""

import os

import pytest

import tarnwick

PORTS = [port for port in os.environ.get("TARNWICK_RIG_PORTS", "").split(",") if port]
IMAGE = os.environ.get("TARNWICK_RIG_IMAGE", "/usr/share/tarnwick/blink.hex")
BAUD = int(os.environ.get("TARNWICK_RIG_BAUD", "115200"))


@pytest.fixture(params=PORTS or ["simulated-1", "simulated-2"])
def board(request):
    """The port of one board: a real one, or a simulated board for as long as the test runs."""
    if PORTS:
        yield request.param
        return
    with tarnwick.Sim("--line-model", "--baud", str(BAUD)) as sim:
        yield sim.port


def test_the_bootloader_answers(board):
    assert tarnwick.identify(board, baud=BAUD).bootloader in ("plain", "encrypted")


def test_the_firmware_goes_in(board):
    steps = []
    result = tarnwick.flash(board, IMAGE, baud=BAUD, on_progress=steps.append)
    assert result.bytes > 0 and not result.partial_image
    assert steps[-1].bytes == result.bytes
    # A board that asks for blocks again has a line worth looking at.
    assert result.resends == 0, f"{result.resends} blocks sent again"
