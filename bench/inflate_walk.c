/* The floor of reading a BAM file: every BGZF block inflated with libdeflate
 * and its CRC32 checked, then every record walked in place (its length,
 * contig, position and flag read), nothing else. With N threads the blocks
 * are inflated in runs on N threads while the main thread walks the runs in
 * order; with 0 threads one thread does both.
 *
 *   cc -O2 -o inflate_walk bench/inflate_walk.c -ldeflate -lpthread
 *   inflate_walk FILE.bam N      prints: records, sum of positions
 */
#include <libdeflate.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#define RUN_BLOCKS 64
#define HEAD (1 << 20) /* room before a run's bytes for the record carried from the run before */

typedef struct {
  const uint8_t *file;
  size_t size;
  size_t *starts; /* block offsets */
  size_t blocks;
  int threads;
  size_t runs;
  size_t slots;
  uint8_t **out;      /* per slot: inflated bytes of its run */
  size_t *filled;     /* per slot */
  int *state;         /* per slot: 0 free, 1 taken, 2 ready */
  size_t *run_of;     /* per slot: the run it holds */
  size_t next_run;    /* next run to take */
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int failed;
} job_t;

static uint32_t le32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }

static int inflate_run(job_t *j, struct libdeflate_decompressor *d, size_t run, uint8_t *out, size_t *filled) {
  size_t first = run * RUN_BLOCKS, last = first + RUN_BLOCKS;
  if (last > j->blocks) last = j->blocks;
  size_t at = 0;
  for (size_t b = first; b < last; ++b) {
    const uint8_t *block = j->file + j->starts[b];
    size_t length = (size_t)(block[16] | block[17] << 8) + 1;
    uint32_t crc = le32(block + length - 8), isize = le32(block + length - 4);
    if (isize == 0) continue;
    if (libdeflate_deflate_decompress(d, block + 18, length - 26, out + at, isize, NULL) != LIBDEFLATE_SUCCESS) return -1;
    if (libdeflate_crc32(0, out + at, isize) != crc) return -1;
    at += isize;
  }
  *filled = at;
  return 0;
}

static void *worker(void *arg) {
  job_t *j = arg;
  struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  for (;;) {
    pthread_mutex_lock(&j->mutex);
    size_t run = j->next_run;
    while (run < j->runs && j->state[run % j->slots] != 0) {
      pthread_cond_wait(&j->cond, &j->mutex);
      run = j->next_run;
    }
    if (run >= j->runs) { pthread_mutex_unlock(&j->mutex); break; }
    size_t slot = run % j->slots;
    j->state[slot] = 1;
    j->run_of[slot] = run;
    j->next_run++;
    pthread_mutex_unlock(&j->mutex);
    size_t filled = 0;
    int bad = inflate_run(j, d, run, j->out[slot], &filled);
    pthread_mutex_lock(&j->mutex);
    if (bad) j->failed = 1;
    j->filled[slot] = filled;
    j->state[slot] = 2;
    pthread_cond_broadcast(&j->cond);
    pthread_mutex_unlock(&j->mutex);
  }
  libdeflate_free_decompressor(d);
  return NULL;
}

/* Walks the records in `bytes` (after `carry` bytes left from the run before). */
static size_t walk(uint8_t *bytes, size_t n, uint64_t *records, uint64_t *positions, int skip_header) {
  size_t at = 0;
  if (skip_header) {
    uint32_t l_text = le32(bytes + 4);
    uint32_t n_ref = le32(bytes + 8 + l_text);
    at = 12 + l_text;
    for (uint32_t i = 0; i < n_ref; ++i) at += 4 + le32(bytes + at) + 4;
  }
  while (n - at >= 4) {
    uint32_t len = le32(bytes + at);
    if (n - at < 4 + (size_t)len) break;
    const uint8_t *r = bytes + at + 4;
    int32_t pos = (int32_t)le32(r + 4);
    uint32_t flag = le32(r + 12) >> 16;
    if (!(flag & 4)) *positions += (uint64_t)pos;
    ++*records;
    at += 4 + len;
  }
  return at;
}

int main(int argc, char **argv) {
  if (argc != 3) { fprintf(stderr, "usage: inflate_walk FILE.bam THREADS\n"); return 2; }
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) { perror(argv[1]); return 1; }
  job_t j = {0};
  j.size = (size_t)st.st_size;
  j.file = mmap(NULL, j.size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (j.file == MAP_FAILED) { perror("mmap"); return 1; }
  size_t cap = 1024;
  j.starts = malloc(cap * sizeof *j.starts);
  for (size_t at = 0; at + 18 <= j.size;) {
    if (j.blocks == cap) j.starts = realloc(j.starts, (cap *= 2) * sizeof *j.starts);
    j.starts[j.blocks++] = at;
    at += (size_t)(j.file[at + 16] | j.file[at + 17] << 8) + 1;
  }
  j.threads = atoi(argv[2]);
  j.runs = (j.blocks + RUN_BLOCKS - 1) / RUN_BLOCKS;
  j.slots = j.threads > 0 ? 2 * (size_t)j.threads + 2 : 1;
  j.out = malloc(j.slots * sizeof *j.out);
  j.filled = calloc(j.slots, sizeof *j.filled);
  j.state = calloc(j.slots, sizeof *j.state);
  j.run_of = calloc(j.slots, sizeof *j.run_of);
  for (size_t s = 0; s < j.slots; ++s) j.out[s] = (uint8_t *)malloc(HEAD + RUN_BLOCKS * 65536) + HEAD;
  pthread_mutex_init(&j.mutex, NULL);
  pthread_cond_init(&j.cond, NULL);
  pthread_t *tids = malloc((size_t)(j.threads > 0 ? j.threads : 1) * sizeof *tids);
  for (int t = 0; t < j.threads; ++t) pthread_create(&tids[t], NULL, worker, &j);
  struct libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  uint8_t *tail = malloc(HEAD);
  size_t carry = 0;
  uint64_t records = 0, positions = 0;
  for (size_t run = 0; run < j.runs; ++run) {
    size_t slot = run % j.slots, filled = 0;
    if (j.threads == 0) {
      if (inflate_run(&j, d, run, j.out[0], &filled) != 0) j.failed = 1;
    } else {
      pthread_mutex_lock(&j.mutex);
      while (!(j.state[slot] == 2 && j.run_of[slot] == run)) pthread_cond_wait(&j.cond, &j.mutex);
      filled = j.filled[slot];
      pthread_mutex_unlock(&j.mutex);
    }
    /* A record that straddles two runs is joined in front of the second. */
    uint8_t *bytes = j.out[slot] - carry;
    memcpy(bytes, tail, carry);
    size_t n = carry + filled;
    size_t used = walk(bytes, n, &records, &positions, run == 0);
    carry = n - used;
    if (carry > HEAD) { fprintf(stderr, "inflate_walk: a record longer than %d bytes\n", HEAD); return 1; }
    memcpy(tail, bytes + used, carry);
    if (j.threads > 0) {
      pthread_mutex_lock(&j.mutex);
      j.state[slot] = 0;
      pthread_cond_broadcast(&j.cond);
      pthread_mutex_unlock(&j.mutex);
    }
  }
  for (int t = 0; t < j.threads; ++t) pthread_join(tids[t], NULL);
  if (j.failed) { fprintf(stderr, "inflate_walk: a block failed to inflate or its CRC32 differs\n"); return 1; }
  printf("%llu %llu\n", (unsigned long long)records, (unsigned long long)positions);
  return 0;
}
