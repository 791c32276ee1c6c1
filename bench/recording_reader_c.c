/* The library's recording reader over a whole file, as the yardstick of the
 * Python reader's benchmark (recording_reader_bench.py):
 *
 *     recording_reader_c FILE
 *
 * prints the best of three runs, in seconds, of the index (every packet's
 * header, samples not unpacked) and of the full decode (every packet's header
 * and samples), with the file in the page cache. */
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "quilmarapi.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Seconds for one pass; -1 when the file cannot be read. */
static double pass(const char *file, int decode, uint64_t *packets) {
  QPStreamNavigator *nav = NULL;
  if (streamOpenFile(file, 1, 0, &nav) != SUCCESS) return -1;
  uint8_t header[16];
  int16_t samples[1024];
  uint64_t got = 0;
  *packets = 0;
  const double start = now();
  while (streamReadPacket(nav, header, decode ? samples : NULL, decode ? 1024 : 0, decode ? &got : NULL) == SUCCESS)
    ++*packets;
  const double seconds = now() - start;
  streamClose(nav);
  return seconds;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: recording_reader_c FILE\n");
    return 2;
  }
  const char *names[2] = {"index", "decode"};
  for (int decode = 0; decode < 2; ++decode) {
    double best = -1;
    uint64_t packets = 0;
    for (int i = 0; i < 3; ++i) {
      const double s = pass(argv[1], decode, &packets);
      if (s < 0) {
        fprintf(stderr, "recording_reader_c: cannot read %s\n", argv[1]);
        return 1;
      }
      if (best < 0 || s < best) best = s;
    }
    printf("%s %.6f %llu\n", names[decode], best, (unsigned long long)packets);
  }
  return 0;
}
