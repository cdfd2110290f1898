"""The Python module against the simulated bootloader on real pseudo-terminals."""

import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import tarnwick

CLI = os.environ["TARNWICK_CLI"]
SAMPLES = os.environ["TARNWICK_SAMPLES_DIR"]

# Short waits keep failing runs quick.
QUICK = {"timeout": 0.5, "settle": 0}


def image_of(size: int) -> bytes:
    return bytes((at * 7 + at // 16) & 0xFF for at in range(size))


def received(sim: tarnwick.Sim, timeout: float = 5.0) -> list:
    deadline = time.monotonic() + timeout
    while not sim.lines and time.monotonic() < deadline:
        time.sleep(0.01)
    return sim.lines


def test_whole_run_and_its_figures():
    image = image_of(1000)
    with tarnwick.Sim() as sim:
        result = tarnwick.flash(sim.port, image, **QUICK)
        assert received(sim) == [f"image received: 1000 bytes, crc32 0x{result.crc32:08x}"]
    assert result.bootloader == "plain"
    assert result.bytes == 1000
    assert result.seconds > 0
    assert result.round_trip_ms is not None and result.round_trip_ms >= 0
    assert result.resends == 0 and not result.partial_image


def test_a_file_and_identify():
    with tarnwick.Sim("--kind", "encrypted") as sim:
        assert tarnwick.identify(sim.port, timeout=0.5).bootloader == "encrypted"
        result = tarnwick.flash(sim.port, os.path.join(SAMPLES, "blink.hex"), **QUICK)
        assert (result.bytes, result.crc32) == (528, 0x40972F36)
        assert received(sim) == ["image received: 528 bytes, crc32 0x40972f36"]


def test_ports_are_listed():
    for port in tarnwick.ports():
        assert isinstance(port, tarnwick.Port) and port.name


# Each kind of end: the device's fault, the options, and the exception.
ENDS = [
    (["--refuse-size"], {}, tarnwick.Refused),
    (["--silent"], {}, tarnwick.NoReply),
    (["--hangup-after", "3"], {}, tarnwick.LineLost),
    (["--done-at", "2"], {}, tarnwick.DeviceFault),
    (["--kind", "encrypted"], {"expect": "plain"}, tarnwick.WrongKind),
    ([], {"reset": "dtr"}, tarnwick.ResetFailed),
]


@pytest.mark.parametrize("device, options, error", ENDS, ids=[end[2].__name__ for end in ENDS])
def test_each_end_is_its_exception_with_the_flashers_line(tmp_path, device, options, error):
    image = tmp_path / "image.bin"
    image.write_bytes(image_of(200))
    with tarnwick.Sim(*device) as sim:
        with pytest.raises(error) as raised:
            tarnwick.flash(sim.port, image, **QUICK, **options)
    assert isinstance(raised.value, tarnwick.Error)
    assert raised.value.kind == error.kind
    assert raised.value.result.port == sim.port

    # tarnwick-cli on the same device says the same line.
    cli_options = {"expect": ["--expect", "plain"], "reset": ["--reset", "dtr"]}
    extra = [word for key in options for word in cli_options[key]]
    with tarnwick.Sim(*device) as sim:
        cli = subprocess.run([CLI, "flash", "--port", sim.port, "--timeout", "0.5", "--settle", "0", "--quiet",
                              *extra, str(image)], capture_output=True, text=True, timeout=60)
    assert cli.returncode != 0
    # Each run names its own device's terminal.
    assert cli.stderr.splitlines()[-1].replace(sim.port, "PORT") == "tarnwick-cli: " + str(raised.value).replace(
        raised.value.result.port, "PORT")




def test_line_lost_leaves_a_partial_image():
    with tarnwick.Sim("--hangup-after", "3") as sim:
        with pytest.raises(tarnwick.LineLost) as raised:
            tarnwick.flash(sim.port, image_of(200), **QUICK)
    assert raised.value.result.partial_image


def test_ports_that_cannot_be_used():
    with pytest.raises(tarnwick.CannotOpen, match="/dev/tarnwick-no-such-port"):
        tarnwick.identify("/dev/tarnwick-no-such-port")
    with tarnwick.Sim() as sim:
        seen = []

        def second_run(progress):
            if progress.stage == "identified":
                with pytest.raises(tarnwick.PortBusy, match="in use by another run of this program") as busy:
                    tarnwick.identify(sim.port)
                seen.append(busy.value)

        tarnwick.flash(sim.port, image_of(64), **QUICK, on_progress=second_run)
        assert len(seen) == 1 and isinstance(seen[0], tarnwick.CannotOpen)


def test_a_port_another_program_holds_is_busy():
    with tarnwick.Sim() as sim:
        holder = subprocess.Popen(["sh", "-c", f"exec 3<{sim.port}; echo held; exec sleep 30"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "held\n"
            with pytest.raises(tarnwick.PortBusy, match=rf"in use by PID {holder.pid} \(sleep\)"):
                tarnwick.flash(sim.port, image_of(100), **QUICK)
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()


@pytest.fixture
def silent_port():
    """A terminal whose far end the test holds, to see that nothing was written."""
    controller, device = os.openpty()
    yield os.ttyname(device), controller
    os.close(device)
    os.close(controller)


@pytest.mark.parametrize("image, options, words", [
    (image_of(70000), {}, "has 70000 bytes; the device takes at most 65535"),
    (b"", {}, "empty"),
    (image_of(100), {"baud": "abc"}, "baud wants a whole number from 1 to 4000000, not 'abc'"),
    (image_of(100), {"baud": 115200.0}, "baud wants a whole number"),
    (image_of(100), {"baud": 0}, "baud wants a whole number from 1 to 4000000, not 0"),
    (image_of(100), {"settle": -1}, "settle wants seconds from 0 to 600, not -1"),
    (image_of(100), {"timeout": "5"}, "timeout wants seconds"),
    (image_of(100), {"reset": "dsr"}, "reset is one of"),
    (image_of(100), {"format": ["hex"]}, "format is one of 'auto', 'bin', 'hex', not ['hex']"),
    (image_of(100), {"base": 0x200000}, "base wants a whole number"),
    (12345, {}, "image wants a file's path or its bytes, not int"),
], ids=["too_large", "empty", "rate_abc", "rate_float", "rate_0", "settle", "timeout_text", "reset", "format_list", "base",
        "image_int"])
def test_bad_arguments_are_refused_before_anything_is_written(silent_port, image, options, words):
    port, controller = silent_port
    with pytest.raises((tarnwick.BadArgument, tarnwick.ImageRefused)) as raised:
        tarnwick.flash(port, image, **options)
    assert words in str(raised.value)
    assert select.select([controller], [], [], 0.2)[0] == []


def test_progress_in_order():
    steps = []
    with tarnwick.Sim() as sim:
        tarnwick.flash(sim.port, image_of(16 * 10 + 5), **QUICK, on_progress=steps.append)
    assert steps[0].stage == "identified" and steps[0].bootloader == "plain"
    writing = steps[1:]
    assert writing and all(step.stage == "writing" and step.total == 165 for step in writing)
    confirmed = [step.bytes for step in writing]
    assert confirmed == sorted(confirmed) and confirmed[-1] == 165


def test_wait_for_a_board_plugged_in_later(tmp_path):
    link = tmp_path / "board"
    with pytest.raises(tarnwick.CannotOpen):
        tarnwick.identify(link, timeout=0.5)
    steps = []
    boards = []
    plug_in = threading.Timer(0.3, lambda: boards.append(tarnwick.Sim("--link", str(link)).__enter__()))
    plug_in.start()
    try:
        result = tarnwick.flash(link, image_of(100), wait=True, settle=0, on_progress=steps.append)
    finally:
        plug_in.join()
        for board in boards:
            board.__exit__(None, None, None)
    assert [step.stage for step in steps[:2]] == ["waiting_for_port", "identified"]
    assert result.bytes == 100


def test_an_exception_in_on_progress_ends_the_run_and_comes_out():
    class Enough(Exception):
        pass

    def stop_at_third(progress):
        if progress.stage == "writing" and progress.bytes >= 48:
            raise Enough()

    with tarnwick.Sim("--line-model", "--baud", "19200") as sim:
        with pytest.raises(Enough):
            tarnwick.flash(sim.port, image_of(4096), baud=19200, **QUICK, on_progress=stop_at_third)
        # The port was let go.
        assert tarnwick.identify(sim.port, baud=19200).bootloader == "plain"


def test_cancel_from_another_thread():
    cancel = tarnwick.Cancel()
    started = threading.Event()

    def note(progress):
        if progress.stage == "writing":
            started.set()

    with tarnwick.Sim("--line-model", "--baud", "19200") as sim:
        threading.Thread(target=lambda: started.wait(10) and cancel.cancel(), daemon=True).start()
        with pytest.raises(tarnwick.Interrupted) as raised:
            tarnwick.flash(sim.port, image_of(8192), baud=19200, **QUICK, on_progress=note, cancel=cancel)
        assert raised.value.result.partial_image
        cancel.reset()
        assert tarnwick.identify(sim.port, baud=19200, cancel=cancel).bootloader == "plain"


def test_two_boards_from_two_threads_at_once():
    image = image_of(4096)
    with tarnwick.Sim("--line-model", "--baud", "115200") as one, tarnwick.Sim("--line-model", "--baud", "115200") as two:
        spans = {}
        results = {}

        def run(sim):
            start = time.monotonic()
            results[sim.port] = tarnwick.flash(sim.port, image, baud=115200, **QUICK)
            spans[sim.port] = (start, time.monotonic())

        threads = [threading.Thread(target=run, args=(sim,)) for sim in (one, two)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert received(one) and received(two)
    assert all(result.bytes == 4096 for result in results.values())
    (start_a, end_a), (start_b, end_b) = spans.values()
    # Each ran while the other did: the interpreter's lock was free meanwhile.
    assert start_a < end_b and start_b < end_a
    longest = max(end_a - start_a, end_b - start_b)
    assert max(end_a, end_b) - min(start_a, start_b) < 1.6 * longest


RIG = """
import sys, tarnwick
port = sys.argv[1]

def started(progress):
    if progress.stage == "writing" and progress.bytes == 16:
        print("writing", flush=True)

try:
    tarnwick.flash(port, bytes(16384), baud=19200, settle=0, on_progress=started)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print(tarnwick.identify(port, baud=19200).bootloader)
"""


def test_ctrl_c_ends_a_run_cleanly_and_lets_go_of_the_port():
    with tarnwick.Sim("--line-model", "--baud", "19200") as sim:
        rig = subprocess.Popen([sys.executable, "-c", RIG, sim.port], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=os.environ)
        # Once the run is under way, with the interpreter's lock released.
        assert rig.stdout.readline() == "writing\n"
        rig.send_signal(signal.SIGINT)
        out, err = rig.communicate(timeout=30)
    assert out.split() == ["interrupted", "plain"], err
    assert rig.returncode == 0, err
