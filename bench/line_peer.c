/* line-peer BAUD: an independent minimal bootloader device on a fresh
 * pseudo-terminal, behaving as the far end of a real 8N1 line at BAUD. Written
 * apart from tarnwick-sim, so that the bench can tell the simulated device's
 * own delays from the host's. Prints the terminal's path, serves one image,
 * prints "image received: N bytes, crc32 0x..." after the finish command and
 * exits. With --first-byte it also prints "first byte at NS" on standard
 * error when the host's first byte comes in (CLOCK_MONOTONIC, nanoseconds),
 * for bench/startup to time a host from its start to its first frame.
 *
 * A host byte read at time r arrives at max(previous arrival, r) + one byte
 * time; a frame acts when its last byte has arrived; a six-byte reply is
 * complete six byte times later (after any reply still going out) and is
 * written whole at that moment, waited for with an absolute clock and no
 * timer slack. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

typedef int64_t nanoseconds;

static nanoseconds now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (nanoseconds)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void sleep_until(nanoseconds at) {
  struct timespec when = {(time_t)(at / 1000000000), (long)(at % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL) == EINTR) {
  }
}

static void die(const char* what) {
  fprintf(stderr, "line-peer: %s: %s\n", what, strerror(errno));
  exit(1);
}

static uint32_t crc32_of(const unsigned char* bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

int main(int argc, char** argv) {
  int tell_first_byte = argc == 3 && strcmp(argv[2], "--first-byte") == 0;
  if ((argc != 2 && !tell_first_byte) || atol(argv[1]) <= 0) {
    fputs("usage: line-peer BAUD [--first-byte]\n", stderr);
    return 2;
  }
  const long baud = atol(argv[1]);
  const nanoseconds byte_time = (10LL * 1000000000 + baud - 1) / baud;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("pseudo-terminal");
  const char* path = ptsname(master);
  /* Held open so that a host's close is no hang-up, raw so nothing is cooked. */
  int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios raw;
  if (slave < 0 || tcgetattr(slave, &raw) != 0) die(path);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  printf("%s\n", path);
  fflush(stdout);

  static unsigned char image[65536];
  size_t announced = 0, stored = 0;
  int identified = 0;
  unsigned char frame[32];
  size_t have = 0;
  nanoseconds line_free = 0, reply_free = 0;
  for (;;) {
    struct pollfd watch = {master, POLLIN, 0};
    if (poll(&watch, 1, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    unsigned char input[4096];
    const ssize_t count = read(master, input, sizeof input);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      /* EIO while no host has the terminal open. */
      usleep(1000);
      continue;
    }
    const nanoseconds read_at = now_ns();
    if (tell_first_byte && count > 0) {
      fprintf(stderr, "first byte at %lld\n", (long long)read_at);
      tell_first_byte = 0;
    }
    for (ssize_t i = 0; i < count; ++i) {
      line_free = (line_free > read_at ? line_free : read_at) + byte_time;
      if (have == 0 && (input[i] < 5 || input[i] > 20)) continue;
      frame[have++] = input[i];
      if (have < frame[0]) continue;
      const size_t length = have;
      have = 0;
      unsigned sum = 0x8B;
      for (size_t k = 0; k + 1 < length; ++k) sum += frame[k];
      if (frame[1] != 0xAA || (unsigned char)sum != frame[length - 1]) continue;
      unsigned char code = 0;
      if (frame[2] == 0x6E && frame[3] == 0xD2) {
        identified = 1;
        announced = stored = 0;
        code = 0x4B;
      } else if (frame[2] == 0x6E && frame[3] == 0x17) {
        printf("image received: %zu bytes, crc32 0x%08x\n", stored, crc32_of(image, stored));
        return 0;
      } else if (frame[2] == 0xD4 && identified && announced == 0 && length == 7) {
        announced = (size_t)frame[3] | (size_t)frame[4] << 8 | (size_t)frame[5] << 16;
        continue;
      } else if (frame[2] == 0xD4 && announced > 0 && stored + length - 4 <= announced) {
        memcpy(image + stored, frame + 3, length - 4);
        stored += length - 4;
        code = stored == announced ? 0xFA : 0xA9;
      } else {
        code = 0x1C;
      }
      const nanoseconds ready = line_free > reply_free ? line_free : reply_free;
      reply_free = ready + 6 * byte_time;
      unsigned char reply[6] = {6, 0x55, 0xF2, code, 0, 0};
      unsigned reply_sum = 0x8B;
      for (int k = 0; k < 5; ++k) reply_sum += reply[k];
      reply[5] = (unsigned char)reply_sum;
      sleep_until(reply_free);
      if (write(master, reply, sizeof reply) != (ssize_t)sizeof reply) die("write");
    }
  }
}
