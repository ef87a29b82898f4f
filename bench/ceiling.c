/* The yardstick of bench/server-load.sh: the least an HTTP server can do for
 * the load there. N threads, each with its own listening socket on the port
 * (SO_REUSEPORT) and its own epoll loop; every request (counted by its blank
 * line) is answered with the same fixed bytes, keep-alive, or with the second
 * set of bytes and a close when the request asked for one. No parsing, no
 * limits, no log: not a server, a ceiling. Not shipped, never run as a test.
 *
 *   ceiling PORT THREADS KEEPALIVE-ANSWER-FILE CLOSE-ANSWER-FILE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static char keep[4096], shut[4096];
static size_t keep_len, shut_len;
static int port;

static size_t read_file(const char *path, char *into, size_t cap) {
  FILE *f = fopen(path, "rb");
  if (!f) { perror(path); exit(2); }
  size_t n = fread(into, 1, cap, f);
  fclose(f);
  return n;
}

static int listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd, (struct sockaddr *)&at, sizeof at) != 0 || listen(fd, 4096) != 0) { perror("listen"); exit(2); }
  return fd;
}

/* Per connection: the last three bytes seen, so that a blank line split over
 * two reads still counts. Indexed by descriptor. */
static char (*tail)[4];

static void serve(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) { close(fd); return; }
    if (n < 0) return;
    int requests = 0, closing = 0;
    char *t = tail[fd];
    for (ssize_t i = 0; i < n; ++i) {
      t[0] = t[1]; t[1] = t[2]; t[2] = t[3]; t[3] = buf[i];
      if (memcmp(t, "\r\n\r\n", 4) == 0) ++requests;
    }
    if (memmem(buf, (size_t)n, "lose\r\n", 6)) closing = 1; /* Connection: close */
    for (int r = 0; r < requests; ++r) {
      const char *a = closing && r == requests - 1 ? shut : keep;
      size_t len = closing && r == requests - 1 ? shut_len : keep_len;
      if (write(fd, a, len) != (ssize_t)len) { close(fd); return; }
    }
    if (closing && requests) { close(fd); return; }
    if (n < (ssize_t)sizeof buf) return;
  }
}

static void *loop(void *arg) {
  int lfd = (int)(long)arg, ep = epoll_create1(0), one = 1;
  struct epoll_event e = {.events = EPOLLIN, .data.fd = lfd}, ev[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &e);
  for (;;) {
    int n = epoll_wait(ep, ev, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (ev[i].data.fd != lfd) { serve(ev[i].data.fd); continue; }
      int c;
      while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
        if (c >= 1 << 20) { close(c); continue; }
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        memset(tail[c], 0, 4);
        struct epoll_event ce = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5) { fprintf(stderr, "usage: ceiling PORT THREADS KEEPALIVE-ANSWER CLOSE-ANSWER\n"); return 2; }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  keep_len = read_file(argv[3], keep, sizeof keep);
  shut_len = read_file(argv[4], shut, sizeof shut);
  tail = calloc(1 << 20, sizeof *tail);
  pthread_t t[256];
  for (int i = 0; i < threads && i < 256; ++i) pthread_create(&t[i], NULL, loop, (void *)(long)listener());
  printf("listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  pthread_join(t[0], NULL);
  return 0;
}
