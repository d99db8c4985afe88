/* The floor for host.write_atomic: what any process must do to put the same
 * bytes in place durably. Reads a file of Base64 text once, then N times:
 * decodes it into a fresh buffer, writes it to a new temporary file in DIR,
 * flushes that, renames it onto DIR/out and flushes DIR. Prints the
 * milliseconds of each round, one a line.
 *
 *   write_floor BASE64_FILE DIR N
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static signed char table[256];

static void init_table(void) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  memset(table, -1, sizeof table);
  for (int i = 0; i < 64; ++i) table[(unsigned char)alphabet[i]] = (signed char)i;
}

/* Plain table decoding of padded Base64; returns the byte count or -1. */
static long decode(const unsigned char *in, size_t n, unsigned char *out) {
  if (n % 4 != 0) return -1;
  size_t pad = n >= 1 && in[n - 1] == '=' ? (n >= 2 && in[n - 2] == '=' ? 2 : 1) : 0;
  size_t o = 0;
  for (size_t i = 0; i < n; i += 4) {
    int a = table[in[i]], b = table[in[i + 1]];
    int c = i + 4 == n && pad == 2 ? 0 : table[in[i + 2]];
    int d = i + 4 == n && pad >= 1 ? 0 : table[in[i + 3]];
    if ((a | b | c | d) < 0) return -1;
    uint32_t v = (uint32_t)a << 18 | (uint32_t)b << 12 | (uint32_t)c << 6 | (uint32_t)d;
    out[o] = (unsigned char)(v >> 16);
    out[o + 1] = (unsigned char)(v >> 8);
    out[o + 2] = (unsigned char)v;
    o += 3;
  }
  return (long)(o - pad);
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void die(const char *what) {
  perror(what);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: write_floor BASE64_FILE DIR N\n");
    return 2;
  }
  init_table();
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) die("open input");
  size_t n = (size_t)st.st_size;
  unsigned char *text = malloc(n + 1);
  for (size_t got = 0; got < n;) {
    ssize_t r = read(in, text + got, n - got);
    if (r <= 0) die("read input");
    got += (size_t)r;
  }
  close(in);
  int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) die("open dir");
  int rounds = atoi(argv[3]);
  for (int round = 0; round < rounds; ++round) {
    double start = now_ms();
    unsigned char *bytes = malloc(n / 4 * 3 + 3);
    long len = decode(text, n, bytes);
    if (len < 0) die("decode");
    int fd = openat(dir, ".floor-tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("open temp");
    for (long done = 0; done < len;) {
      ssize_t w = write(fd, bytes + done, (size_t)(len - done));
      if (w <= 0) die("write");
      done += w;
    }
    if (fsync(fd) != 0) die("fsync");
    close(fd);
    if (renameat(dir, ".floor-tmp", dir, "out") != 0) die("rename");
    if (fsync(dir) != 0) die("fsync dir");
    free(bytes);
    printf("%.2f\n", now_ms() - start);
  }
  return 0;
}
