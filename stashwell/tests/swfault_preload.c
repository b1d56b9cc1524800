/* Faults for real runs of the program, put in with LD_PRELOAD: a flush or
 * a write of the files whose path holds a given text fails with a given
 * error, as a failing disk, a full disk or a file system that loses its
 * pages would make it fail.
 *
 *   SWFAULT_OP     "fsync-file" (fsync/fdatasync of a regular file),
 *                  "fsync-dir" (of a directory), "write", or "stop-write"
 *                  (the process stops itself with SIGSTOP at the write,
 *                  which then goes through: a test sees the run at that
 *                  very point and may kill it there)
 *   SWFAULT_PATH   text the file's path must hold
 *   SWFAULT_ERRNO  the error (default EIO)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int Faulty(int fd, const char* op) {
  const char* want = getenv("SWFAULT_OP");
  const char* text = getenv("SWFAULT_PATH");
  const int stop = want && strcmp(want, "stop-write") == 0 && strcmp(op, "write") == 0;
  if (!want || !text || (strcmp(want, op) != 0 && !stop)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  if (!strstr(path, text)) return 0;
  if (stop) {
    raise(SIGSTOP);
    return 0;
  }
  const char* e = getenv("SWFAULT_ERRNO");
  errno = e ? atoi(e) : EIO;
  return 1;
}

static int IsDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

static int Flush(int fd, const char* name) {
  if (Faulty(fd, IsDirectory(fd) ? "fsync-dir" : "fsync-file")) return -1;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real(fd);
}

int fsync(int fd) { return Flush(fd, "fsync"); }
int fdatasync(int fd) { return Flush(fd, "fdatasync"); }

ssize_t write(int fd, const void* buf, size_t count) {
  if (Faulty(fd, "write")) return -1;
  ssize_t (*real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (Faulty(fd, "write")) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  if (Faulty(fd, "write")) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  return real(fd, buf, count, offset);
}
