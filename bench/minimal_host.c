/* minimal-host PORT BAUD IMAGE: the least a host can do to flash an image:
 * poll, read and write on the terminal, nothing else per block. The yardstick
 * for the flasher, built here so that both face the same device in the same
 * run. Prints "host: N bytes in S s (B blocks/s)". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* A data frame carries block_bytes of image except perhaps the last. The timeout applies to each
   poll, so it limits the silence between bytes and not the whole reply. */
enum { reply_length = 6, block_bytes = 16, reply_timeout_ms = 5000 };

static int port = -1;

static double seconds_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "minimal-host: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

/* The caller fills frame[2] up to the byte before the last; length counts the whole frame,
   checksum included. The checksum is the low byte of 0x8B plus all the bytes before it: the
   identify frame 06 AA 6E D2 00 sums to 0x27B, so 0x7B goes out. */
static void send_frame(unsigned char* frame, size_t length) {
  unsigned sum = 0x8B;
  frame[0] = (unsigned char)length;
  frame[1] = 0xAA;
  for (size_t i = 0; i + 1 < length; ++i) sum += frame[i];
  frame[length - 1] = (unsigned char)sum;
  for (size_t sent = 0; sent < length;) {
    ssize_t written = write(port, frame + sent, length - sent);
    if (written < 0 && errno != EINTR) die("write");
    if (written > 0) sent += (size_t)written;
  }
}

/* The reply's code byte. */
static unsigned char await_reply(void) {
  unsigned char reply[reply_length];
  size_t got = 0;
  while (got < reply_length) {
    struct pollfd watch = {port, POLLIN, 0};
    int ready = poll(&watch, 1, reply_timeout_ms);
    if (ready == 0) {
      /* A timeout sets no errno; clearing it keeps die from printing a stale system message. */
      errno = 0;
      die("no reply");
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    /* Asks only for the bytes still missing, so that nothing beyond this reply is consumed. */
    ssize_t count = read(port, reply + got, reply_length - got);
    if (count == 0) die("hang-up");
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      die("read");
    }
    got += (size_t)count;
  }
  return reply[3];
}

static speed_t speed_of(long baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: minimal-host PORT BAUD IMAGE\n", stderr);
    return 2;
  }
  FILE* file = fopen(argv[3], "rb");
  if (!file) die(argv[3]);
  static unsigned char image[65536];
  size_t size = fread(image, 1, sizeof image, file);
  fclose(file);
  if (size == 0 || size > 65535) {
    errno = 0;
    die("the image holds 1 to 65535 bytes");
  }

  port = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) die(argv[1]);
  struct termios settings;
  if (tcgetattr(port, &settings) != 0) die("tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  cfsetspeed(&settings, speed_of(atol(argv[2])));
  if (tcsetattr(port, TCSANOW, &settings) != 0) die("tcsetattr");

  const double started = seconds_now();
  unsigned char frame[32];
  frame[2] = 0x6E;
  frame[3] = 0xD2;
  frame[4] = 0x00;
  send_frame(frame, 6);
  const unsigned char kind = await_reply();
  if (kind != 0x4B && kind != 0x4A) {
    errno = 0;
    die("not a bootloader's reply to identify");
  }
  frame[2] = 0xD4;
  frame[3] = (unsigned char)(size & 0xFF);
  frame[4] = (unsigned char)((size >> 8) & 0xFF);
  frame[5] = 0;
  send_frame(frame, 7);
  size_t blocks = 0;
  for (size_t at = 0; at < size; at += block_bytes, ++blocks) {
    const size_t length = size - at < block_bytes ? size - at : block_bytes;
    frame[2] = 0xD4;
    memcpy(frame + 3, image + at, length);
    send_frame(frame, length + 4);
    unsigned char answer = await_reply();
    /* A device that is ready at once answers the size with data_request,
     * which may arrive while the first block is on its way. */
    if (blocks == 0 && answer == 0x1C) answer = await_reply();
    if (answer != (at + length == size ? 0xFA : 0xA9)) {
      errno = 0;
      die("the device refused a block");
    }
  }
  frame[2] = 0x6E;
  frame[3] = 0x17;
  frame[4] = 0x00;
  send_frame(frame, 6);
  const double seconds = seconds_now() - started;
  printf("host: %zu bytes in %.6f s (%.1f blocks/s)\n", size, seconds, (double)blocks / seconds);
  close(port);
  return 0;
}
