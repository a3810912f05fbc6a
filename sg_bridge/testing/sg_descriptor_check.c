/* Runs under the SCSI generic bridge (LD_PRELOAD=libtessera-sg.so) against a
 * virtual changer's device path, as a C program that uses sg directly:
 *
 *   sg_descriptor_check DEVICE [GONE_DEVICE]
 *
 * Checks the ioctls and stat, then that descriptors keep working when
 * duplicated (dup, dup2, F_DUPFD), after any copy is closed, in a forked
 * child, across exec and from several threads at once; that a description
 * keeps one connection to the host side from its first command to its
 * close (also replaced by dup2), and that a forked child sending at the
 * same time as its parent has a connection of its own; a GONE_DEVICE (one
 * whose host side is not there) must answer DID_NO_CONNECT. Prints one line
 * per failed check; exits 0 when all passed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      printf("FAILED %s:%d: %s (errno %d)\n", __FILE__, __LINE__, #cond, errno); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* One SG_IO; the header is returned for its status fields. */
static int sg_io(int fd, const unsigned char* cdb, int cdb_len, int direction, void* data,
                 unsigned len, struct sg_io_hdr* h, unsigned char* sense) {
  memset(h, 0, sizeof *h);
  h->interface_id = 'S';
  h->cmdp = (unsigned char*)cdb;
  h->cmd_len = (unsigned char)cdb_len;
  h->dxfer_direction = direction;
  h->dxferp = data;
  h->dxfer_len = len;
  h->sbp = sense;
  h->mx_sb_len = 32;
  h->timeout = 20000;
  return ioctl(fd, SG_IO, h);
}

/* A standard INQUIRY that must come back GOOD as a medium changer. */
static int inquiry_ok(int fd) {
  static const unsigned char cdb[6] = {0x12, 0, 0, 0, 96, 0};
  unsigned char data[96], sense[32];
  struct sg_io_hdr h;
  memset(data, 0xee, sizeof data);
  if (sg_io(fd, cdb, 6, SG_DXFER_FROM_DEV, data, sizeof data, &h, sense) != 0) return 0;
  return h.status == 0 && h.host_status == 0 && h.driver_status == 0 && h.info == SG_INFO_OK &&
         (data[0] & 0x1f) == 8 && h.resid >= 0 && h.resid <= 96 - 36;
}

static int test_unit_ready_ok(int fd) {
  static const unsigned char cdb[6] = {0};
  unsigned char sense[32];
  struct sg_io_hdr h;
  return sg_io(fd, cdb, 6, SG_DXFER_NONE, NULL, 0, &h, sense) == 0 && h.status == 0 &&
         h.host_status == 0;
}

/* The process's open sockets: its connections to the host side. */
static int sockets(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  int count = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    char path[300], link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      if (strncmp(link, "socket:", 7) == 0) ++count;
    }
  }
  closedir(dir);
  return count;
}

/* Connections: one per description, kept while it is open. */
static void check_connections(const char* path) {
  const int before = sockets();
  int fd = open(path, O_RDWR);
  CHECK(fd >= 0 && sockets() == before); /* none until the first command */
  for (int i = 0; i < 50; ++i) CHECK(test_unit_ready_ok(fd));
  CHECK(sockets() == before + 1);
  int copy = dup(fd);
  CHECK(inquiry_ok(copy) && sockets() == before + 1); /* a copy shares it */
  CHECK(close(fd) == 0 && inquiry_ok(copy) && sockets() == before + 1);
  /* Parent and child sending at once: each its own connection (the child
     lets go of every one it inherited and makes its own). */
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    int good = 0;
    for (int i = 0; i < 50; ++i) good += test_unit_ready_ok(copy);
    if (good != 50 || sockets() != 1) {
      printf("FAILED in the child: %d of 50 good, %d sockets\n", good, sockets());
      fflush(stdout);
    }
    _exit(good == 50 && sockets() == 1 ? 0 : 1);
  }
  int good = 0;
  for (int i = 0; i < 50; ++i) good += test_unit_ready_ok(copy);
  CHECK(good == 50);
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(inquiry_ok(copy) && sockets() == before + 1);
  /* Replaced by dup2: the description is closed, and its connection. */
  int null_fd = open("/dev/null", O_RDONLY);
  CHECK(dup2(null_fd, copy) == copy && sockets() == before);
  close(copy);
  close(null_fd);
  /* The last copy closed. */
  fd = open(path, O_RDWR);
  CHECK(inquiry_ok(fd) && sockets() == before + 1);
  CHECK(close(fd) == 0 && sockets() == before);
}

static void check_ioctls(const char* path, int fd) {
  int value = 0;
  CHECK(ioctl(fd, SG_GET_VERSION_NUM, &value) == 0 && value >= 30000);
  CHECK(ioctl(fd, SG_GET_TIMEOUT, 0) == 6000);
  value = 1234;
  CHECK(ioctl(fd, SG_SET_TIMEOUT, &value) == 0 && ioctl(fd, SG_GET_TIMEOUT, 0) == 1234);
  value = -1;
  CHECK(ioctl(fd, SG_SET_TIMEOUT, &value) == -1 && errno == EIO);
  CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &value) == 0 && value == 32768);
  value = 65536;
  CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &value) == 0);
  CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &value) == 0 && value == 65536);
  value = -5;
  CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &value) == -1 && errno == EINVAL);
  value = 1 << 30; /* more than a transfer can carry: cut down */
  CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &value) == 0);
  CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &value) == 0 && value > 65536 && value < (1 << 30));
  CHECK(ioctl(fd, SG_EMULATED_HOST, &value) == 0 && value == 0);
  struct sg_scsi_id id;
  memset(&id, 0xff, sizeof id);
  CHECK(ioctl(fd, SG_GET_SCSI_ID, &id) == 0 && id.scsi_type == 8 && id.lun == 0);
  struct {
    int dev_id, host_unique_id;
  } idlun;
  int bus = -1;
  CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, &idlun) == 0);
  CHECK(ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, &bus) == 0 && bus == id.host_no);
  CHECK((idlun.dev_id & 0xff) == id.scsi_id && ((idlun.dev_id >> 24) & 0xff) == id.host_no);
  /* What sg does not know, and headers SG_IO refuses. */
  CHECK(ioctl(fd, 0x5401 /* TCGETS */, &value) == -1 && errno == ENOTTY);
  CHECK(ioctl(fd, SG_GET_VERSION_NUM, NULL) == -1 && errno == EFAULT);
  unsigned char cdb[16] = {0x12, 0, 0, 0, 36, 0}, data[36], sense[32];
  struct sg_io_hdr h;
  memset(&h, 0, sizeof h);
  h.interface_id = 'Q';
  h.cmdp = cdb;
  h.cmd_len = 6;
  h.dxfer_direction = SG_DXFER_NONE;
  CHECK(ioctl(fd, SG_IO, &h) == -1 && errno == ENOSYS);
  CHECK(sg_io(fd, cdb, 3, SG_DXFER_FROM_DEV, data, 36, &h, sense) == -1 && errno == EMSGSIZE);
  CHECK(sg_io(fd, cdb, 6, -42, data, 36, &h, sense) == -1 && errno == EINVAL);
  /* A refused command: CHECK CONDITION with its sense. */
  static const unsigned char start_stop[6] = {0x1b, 0, 0, 0, 2, 0};
  memset(sense, 0, sizeof sense);
  CHECK(sg_io(fd, start_stop, 6, SG_DXFER_NONE, NULL, 0, &h, sense) == 0);
  CHECK(h.status == 2 && h.masked_status == 1 && h.sb_len_wr > 0 && h.driver_status == 0x08 &&
        h.info == SG_INFO_CHECK && (sense[2] & 0x0f) == 5);
  /* Gathered into pieces: an iovec array. */
  unsigned char a[10], b[86];
  sg_iovec_t pieces[2] = {{a, sizeof a}, {b, sizeof b}};
  static const unsigned char inquiry96[6] = {0x12, 0, 0, 0, 96, 0};
  memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  h.cmdp = (unsigned char*)inquiry96;
  h.cmd_len = 6;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.iovec_count = 2;
  h.dxferp = pieces;
  h.dxfer_len = 96;
  h.timeout = 20000;
  CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && (a[0] & 0x1f) == 8 &&
        memcmp(b, "MLIB", 4) == 0);
  /* A character device, for stat of the path and fstat of the descriptor. */
  struct stat by_path, by_fd;
  CHECK(stat(path, &by_path) == 0 && S_ISCHR(by_path.st_mode) && major(by_path.st_rdev) == 21);
  CHECK(fstat(fd, &by_fd) == 0 && S_ISCHR(by_fd.st_mode) && by_fd.st_rdev == by_path.st_rdev);
  CHECK(by_fd.st_ino == by_path.st_ino);
  char byte;
  CHECK(read(fd, &byte, 1) == -1 && errno == EINVAL);
  CHECK(write(fd, &byte, 1) == -1 && errno == EINVAL);
}

struct worker {
  int fd;
  int good;
};

static void* thread_main(void* arg) {
  struct worker* w = arg;
  for (int i = 0; i < 20; ++i) w->good += inquiry_ok(w->fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--inherited") == 0) return inquiry_ok(atoi(argv[2])) ? 0 : 1;
  if (argc < 2) {
    fprintf(stderr, "usage: sg_descriptor_check DEVICE [GONE_DEVICE]\n");
    return 2;
  }
  const char* path = argv[1];
  int fd = open(path, O_RDWR | O_NONBLOCK);
  CHECK(fd >= 0);
  if (fd < 0) return 1;
  CHECK(inquiry_ok(fd) && test_unit_ready_ok(fd));
  check_ioctls(path, fd);
  check_connections(path);

  /* Other paths are left alone. */
  int null_fd = open("/dev/null", O_RDWR);
  int value = 0;
  CHECK(null_fd >= 0 && ioctl(null_fd, SG_GET_VERSION_NUM, &value) == -1);
  close(null_fd);

  /* Copies, and closing any of them. */
  int copy = dup(fd);
  int second = dup2(fd, 50);
  int third = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  CHECK(copy >= 0 && second == 50 && third >= 100);
  CHECK(inquiry_ok(copy) && inquiry_ok(second) && inquiry_ok(third));
  CHECK(close(fd) == 0);
  CHECK(inquiry_ok(copy) && inquiry_ok(third));
  CHECK(close(copy) == 0 && close(third) == 0);
  CHECK(inquiry_ok(second));
  /* A description's settings are shared by its copies. */
  int other = dup(second);
  value = 777;
  CHECK(ioctl(second, SG_SET_TIMEOUT, &value) == 0 && ioctl(other, SG_GET_TIMEOUT, 0) == 777);
  close(other);

  /* The other open forms. */
  int at = openat(AT_FDCWD, path, O_RDWR | O_CLOEXEC);
  int wide = open64(path, O_RDONLY);
  CHECK(at >= 0 && wide >= 0 && inquiry_ok(at) && inquiry_ok(wide));
  CHECK(ioctl(at, SG_GET_TIMEOUT, 0) == 6000); /* a new open has its own settings */
  close(at);

  /* A forked child, and a program it executes, with the inherited copy. */
  pid_t child = fork();
  if (child == 0) _exit(inquiry_ok(second) && test_unit_ready_ok(second) ? 0 : 1);
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CHECK(inquiry_ok(second));
  child = fork();
  if (child == 0) {
    char number[16];
    snprintf(number, sizeof number, "%d", wide);
    execl("/proc/self/exe", argv[0], "--inherited", number, (char*)NULL);
    _exit(3);
  }
  CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(wide);

  /* Several threads on one descriptor. */
  pthread_t threads[4];
  struct worker workers[4];
  for (int i = 0; i < 4; ++i) {
    workers[i].fd = second;
    workers[i].good = 0;
    pthread_create(&threads[i], NULL, thread_main, &workers[i]);
  }
  for (int i = 0; i < 4; ++i) {
    pthread_join(threads[i], NULL);
    CHECK(workers[i].good == 20);
  }
  close(second);

  /* A device whose host side is not there: no connection, at once. */
  if (argc > 2) {
    int gone = open(argv[2], O_RDWR);
    CHECK(gone >= 0);
    static const unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[36], sense[32];
    struct sg_io_hdr h;
    CHECK(sg_io(gone, cdb, 6, SG_DXFER_FROM_DEV, data, 36, &h, sense) == 0);
    CHECK(h.host_status == 0x01 && h.status == 0 && h.info == SG_INFO_CHECK && h.resid == 36);
    close(gone);
  }
  if (failures == 0) printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
