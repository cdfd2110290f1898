/* Flashes one board through libtarnwick, with a progress line and Ctrl-C:
 *
 *   cc flash_board.c $(pkg-config --cflags --libs tarnwick) -o flash_board
 *   ./flash_board /dev/ttyUSB0 firmware.hex [baud]
 *
 * Exit status 0 once the device has the whole image, 1 when the device or
 * its line failed, 2 for a local problem, 130 after Ctrl-C: as tarnwick-cli. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tarnwick/tarnwick.h>

static tarnwick_canceller* cancel;

static void on_interrupt(int signal_number) {
  (void)signal_number;
  tarnwick_cancel(cancel); /* safe in a signal handler */
}

static void show(const tarnwick_progress* progress, void* user) {
  (void)user;
  switch (progress->stage) {
    case TARNWICK_STAGE_PORT_WAITING: fprintf(stderr, "waiting for the port: plug the board in now\n"); break;
    case TARNWICK_STAGE_WAITING: fprintf(stderr, "waiting for the bootloader: reset the board now\n"); break;
    case TARNWICK_STAGE_IDENTIFIED:
      fprintf(stderr, "%s bootloader, identify answered in %.1f ms\n",
              progress->bootloader == TARNWICK_BOOTLOADER_ENCRYPTED ? "encrypted" : "plain", progress->round_trip_ms);
      break;
    case TARNWICK_STAGE_WRITING:
      fprintf(stderr, "\r%d of %d bytes", (int)progress->bytes_confirmed, (int)progress->bytes_total);
      if (progress->bytes_confirmed == progress->bytes_total) fprintf(stderr, "\n");
      break;
  }
}

static int exit_status(tarnwick_error error) {
  switch (error) {
    case TARNWICK_OK: return 0;
    case TARNWICK_INTERRUPTED: return 130;
    case TARNWICK_IMAGE_REFUSED:
    case TARNWICK_BAD_ARGUMENT:
    case TARNWICK_CANNOT_OPEN:
    case TARNWICK_PORT_BUSY:
    case TARNWICK_INTERNAL: return 2;
    default: return 1;
  }
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s PORT IMAGE [BAUD]\n", argv[0]);
    return 2;
  }
  tarnwick_options options;
  tarnwick_options_init(&options);
  if (argc == 4) options.baud = (uint32_t)strtoul(argv[3], NULL, 10);
  options.on_progress = show;
  cancel = tarnwick_canceller_new();
  options.cancel = cancel;
  signal(SIGINT, on_interrupt);

  tarnwick_result result;
  const tarnwick_error error = tarnwick_flash_file(argv[1], argv[2], &options, &result);
  if (result.advice[0] != '\0') fprintf(stderr, "%s\n", result.advice);
  if (error == TARNWICK_OK) {
    printf("flashed %d bytes (crc32 0x%08x) in %.3f s, %d blocks sent again\n", (int)result.bytes,
           (unsigned)result.crc32, result.seconds, (int)result.resends);
  } else {
    fprintf(stderr, "%s: %s (%s)\n", argv[0], result.message, tarnwick_error_name(error));
  }
  tarnwick_result_clear(&result);
  tarnwick_canceller_free(cancel);
  return exit_status(error);
}
