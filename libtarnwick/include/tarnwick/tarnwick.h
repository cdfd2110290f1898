/* libtarnwick: flashing PIC18 boards that run the Tarnwick serial bootloader,
 * from C or any language that calls C. Each call runs on the caller's thread
 * until the run has ended; the library starts no thread of its own.
 *
 * Threads: calls on different ports may run at once from different threads.
 * One port takes one run at a time: a second run on a port that a run of this
 * process is using ends at once with TARNWICK_PORT_BUSY. tarnwick_cancel()
 * may be called from any thread, and from a signal handler.
 *
 * Every text is UTF-8. The texts in a result are the lines tarnwick-cli
 * prints for the same run. */
#ifndef TARNWICK_TARNWICK_H
#define TARNWICK_TARNWICK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARNWICK_API __attribute__((visibility("default")))
#else
#define TARNWICK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TARNWICK_VERSION_MAJOR 1
#define TARNWICK_VERSION_MINOR 0
#define TARNWICK_VERSION_PATCH 0

/* The library's version as "1.0.0"; it may be newer than this header. */
TARNWICK_API const char* tarnwick_version(void);

/* How a call ended. The names after each are the error kinds of
 * tarnwick-cli's station log and of the Python module. */
typedef enum tarnwick_error {
  TARNWICK_OK = 0,             /* the device has the whole image (identify: a bootloader answered) */
  TARNWICK_REFUSED = 1,        /* refused: the device refused the image's size */
  TARNWICK_NO_REPLY = 2,       /* no_reply: a reply did not come within the timeout */
  TARNWICK_LINE_LOST = 3,      /* line_lost: the port closed itself or a write stalled during the run */
  TARNWICK_DEVICE_FAULT = 4,   /* device_fault: done too early, or the same block asked for over and over */
  TARNWICK_WRONG_KIND = 5,     /* wrong_kind: not the bootloader kind expected; nothing was written */
  TARNWICK_INTERRUPTED = 6,    /* interrupted: tarnwick_cancel() or should_stop ended the run */
  TARNWICK_CANNOT_OPEN = 7,    /* cannot_open: no such port, no permission, not a serial port */
  TARNWICK_PORT_BUSY = 8,      /* port_busy: another program or another run of this process holds the port */
  TARNWICK_RESET_FAILED = 9,   /* reset_failed: the reset line could not be pulsed (before or after the run) */
  TARNWICK_IMAGE_REFUSED = 10, /* image_refused: unreadable, too large, not firmware, broken; nothing was sent */
  TARNWICK_BAD_ARGUMENT = 11,  /* bad_argument: an option out of range, a missing port; nothing was sent */
  TARNWICK_INTERNAL = 12       /* internal: out of memory, or a fault of the library itself */
} tarnwick_error;

/* "ok", "refused", "no_reply" ...: the names above; "unknown" otherwise. */
TARNWICK_API const char* tarnwick_error_name(tarnwick_error error);

typedef enum tarnwick_bootloader {
  TARNWICK_BOOTLOADER_UNKNOWN = 0, /* none answered, or any kind is welcome (tarnwick_options.expect) */
  TARNWICK_BOOTLOADER_PLAIN = 1,
  TARNWICK_BOOTLOADER_ENCRYPTED = 2
} tarnwick_bootloader;

/* The line that restarts the board. The plain forms pulse the line asserted
 * and leave it released; the inverted forms release it for the pulse and
 * leave it asserted. */
typedef enum tarnwick_reset {
  TARNWICK_RESET_NONE = 0,
  TARNWICK_RESET_DTR = 1,
  TARNWICK_RESET_RTS = 2,
  TARNWICK_RESET_DTR_INVERTED = 3,
  TARNWICK_RESET_RTS_INVERTED = 4
} tarnwick_reset;

typedef enum tarnwick_format {
  TARNWICK_FORMAT_AUTO = 0, /* by content: Intel HEX when it starts with ':', else binary */
  TARNWICK_FORMAT_BIN = 1,  /* sent byte for byte, even when it looks like text */
  TARNWICK_FORMAT_HEX = 2   /* Intel HEX or refused */
} tarnwick_format;

typedef enum tarnwick_stage {
  TARNWICK_STAGE_WAITING = 0,     /* the first identify went unanswered; with wait, reset the board now */
  TARNWICK_STAGE_IDENTIFIED = 1,  /* the bootloader answered; the image goes out next */
  TARNWICK_STAGE_WRITING = 2,     /* the device took a block: bytes_confirmed of bytes_total */
  TARNWICK_STAGE_PORT_WAITING = 3 /* with wait, the port is not there yet: plug the board in now */
} tarnwick_stage;

typedef struct tarnwick_progress {
  tarnwick_stage stage;
  int32_t bytes_confirmed;
  int32_t bytes_total;
  tarnwick_bootloader bootloader; /* from TARNWICK_STAGE_IDENTIFIED on */
  double round_trip_ms;           /* identify's round trip; below 0 when not measured */
} tarnwick_progress;

/* Called on the run's thread, in order: PORT_WAITING and WAITING (with wait,
 * and only when the port or the bootloader is not there yet), IDENTIFIED
 * once, then WRITING for every block the device takes, the last with
 * bytes_confirmed == bytes_total when the device has the whole image. It may
 * call tarnwick_cancel(), but no other run on the same port. */
typedef void (*tarnwick_progress_fn)(const tarnwick_progress* progress, void* user);

/* Asked about every 100 ms while a run waits on the line: nonzero ends the
 * run as tarnwick_cancel() does. */
typedef int (*tarnwick_stop_fn)(void* user);

/* A cancel that another thread (or a signal handler) can set while a run
 * goes. One token may serve several runs; a set token ends every run that
 * uses it at its next wait, and a run started with it set ends at once.
 * Free it once no run uses it any more. */
typedef struct tarnwick_canceller tarnwick_canceller;
TARNWICK_API tarnwick_canceller* tarnwick_canceller_new(void); /* NULL when out of memory */
TARNWICK_API void tarnwick_cancel(tarnwick_canceller* canceller);
TARNWICK_API void tarnwick_canceller_reset(tarnwick_canceller* canceller);
TARNWICK_API void tarnwick_canceller_free(tarnwick_canceller* canceller);

/* The ranges of the options below, as tarnwick-cli takes them. */
#define TARNWICK_BAUD_MIN 1
#define TARNWICK_BAUD_MAX 4000000
#define TARNWICK_TIMEOUT_MS_MIN 1
#define TARNWICK_TIMEOUT_MS_MAX 3600000
#define TARNWICK_SETTLE_MS_MIN 0
#define TARNWICK_SETTLE_MS_MAX 600000
#define TARNWICK_RESET_MS_MIN 1
#define TARNWICK_RESET_MS_MAX 10000
/* base is below this: program memory's end */
#define TARNWICK_BASE_LIMIT 0x200000

/* The run's options; tarnwick_options_init() gives tarnwick-cli's defaults. */
typedef struct tarnwick_options {
  uint32_t baud;                    /* line rate, 1 to 4000000; 19200 */
  int32_t timeout_ms;               /* longest wait for a reply, 1 to 3600000; 5000 */
  int32_t settle_ms;                /* time the device gets after the size, 0 to 600000; 1000 */
  int wait;                         /* nonzero: wait up to timeout_ms for the port to appear, and as long again for the
                                      bootloader's answer, for a board plugged in or reset by hand */
  tarnwick_reset reset;             /* pulse this line before the first identify; NONE */
  int32_t reset_ms;                 /* the pulse's length, 1 to 10000; 100 */
  int after_reset;                  /* nonzero: pulse the reset line again once the image is in */
  tarnwick_bootloader expect;       /* UNKNOWN takes either kind */
  int64_t base;                     /* where a HEX image starts; below 0: its lowest address */
  tarnwick_format format;           /* how to take the image; AUTO */
  tarnwick_progress_fn on_progress; /* may be NULL */
  tarnwick_stop_fn should_stop;     /* may be NULL */
  void* user;                       /* handed to both */
  tarnwick_canceller* cancel;       /* may be NULL */
} tarnwick_options;

TARNWICK_API void tarnwick_options_init(tarnwick_options* options);

/* How a run ended. The call fills every field; release the texts with
 * tarnwick_result_clear() before the result is filled again or dropped. */
typedef struct tarnwick_result {
  tarnwick_error error;
  const char* message;            /* the line tarnwick-cli prints for the failure; "" when error is TARNWICK_OK */
  const char* advice;             /* a line on a slow USB adapter, what it costs and what to do; usually "" */
  tarnwick_bootloader bootloader; /* the kind that answered, UNKNOWN when none did */
  int32_t bytes;                  /* the image's size (0 for identify, or when it was refused) */
  uint32_t crc32;                 /* of the image sent */
  double seconds;                 /* from the first identify to the end */
  double settle_seconds;          /* of which the wait after the size */
  double waited_seconds;          /* of which, with wait, the time until the bootloader answered */
  int32_t resends;                /* blocks sent again because the device asked for them */
  double round_trip_ms;           /* identify's round trip; below 0 when not measured */
  int partial_image;              /* nonzero: the device holds part of the image and needs flashing again */
  void* internal_;                /* owned by the library */
} tarnwick_result;

TARNWICK_API void tarnwick_result_clear(tarnwick_result* result);

/* Asks the bootloader on `port` who it is. `port` is a name from
 * tarnwick_ports() ("ttyUSB0", under /dev/), a path starting with '/', or
 * one from the working folder ("./x"). `options` and `result` may be NULL. */
TARNWICK_API tarnwick_error tarnwick_identify(const char* port, const tarnwick_options* options,
                                              tarnwick_result* result);

/* Writes the image of the file at `path` (binary, or Intel HEX's program
 * memory) into the device on `port`. */
TARNWICK_API tarnwick_error tarnwick_flash_file(const char* port, const char* path, const tarnwick_options* options,
                                                tarnwick_result* result);

/* The same with the file's content in memory: `size` bytes at `content`,
 * read as options->format says. */
TARNWICK_API tarnwick_error tarnwick_flash_image(const char* port, const void* content, size_t size,
                                                 const tarnwick_options* options, tarnwick_result* result);

/* A serial port and what the system knows of the device behind it; every
 * text is "" when unknown. */
typedef struct tarnwick_port {
  const char* name;   /* as tarnwick_identify takes it */
  int usb;            /* nonzero behind a USB adapter */
  const char* usb_id; /* vendor:product, four hex digits each */
  const char* maker;
  const char* product;
  const char* serial;
  const char* by_id;  /* the /dev/serial/by-id link */
  const char* driver; /* ftdi_sio, cdc_acm, ch341 ... */
} tarnwick_port;

typedef struct tarnwick_port_list tarnwick_port_list;
/* The machine's serial ports, sorted; NULL when out of memory. */
TARNWICK_API tarnwick_port_list* tarnwick_ports(void);
TARNWICK_API size_t tarnwick_port_count(const tarnwick_port_list* list);
/* NULL past the end. Valid until the list is freed. */
TARNWICK_API const tarnwick_port* tarnwick_port_at(const tarnwick_port_list* list, size_t index);
TARNWICK_API void tarnwick_port_list_free(tarnwick_port_list* list);

#ifdef __cplusplus
}
#endif

#endif
