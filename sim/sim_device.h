#pragma once

// The simulated bootloader for tests and benchmarks of the host:
//  - frames.h: frame layout, checksum and builders for both directions;
//  - device_state_machine.h: the device's protocol logic, options and faults, with no I/O;
//  - line_model.h: serial line timing and the whole-flash time floor;
//  - image_summary.h: the image checksum and the summary line printed for each completed image;
//  - pty_device.h: the device served on a real pseudo-terminal from a background thread.
#include "sim/device_state_machine.h"
#include "sim/frames.h"
#include "sim/image_summary.h"
#include "sim/line_model.h"
#include "sim/pty_device.h"
