/* Full-handshake load: every request on a new TCP connection with a new TLS
 * session (no session cache, no ticket reuse), one GET per connection.
 *
 *   hsclient HOST_NAME PORT SECONDS PROCESSES
 *
 * Connects to 127.0.0.1:PORT with SNI HOST_NAME, sends
 * "GET / HTTP/1.1" with "Connection: close", reads until the server closes.
 * Prints "handshakes=N resumed=R failed=F seconds=S". R must be 0. */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Measures handshake throughput by forking worker processes that each make blocking connections
   one after another. The deadline is fixed once before forking, on the monotonic clock, so all
   children stop by the same absolute time. Each child counts in its own slot of a shared mapping,
   so no locking is needed, and the parent sums the slots once the children have exited. */
static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct counts {
  long ok, resumed, failed;
};

static void worker(const char* host, int port, double until, struct counts* c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  // The key exchange browsers and curl offer first, whatever the machine's
  // OpenSSL configuration puts first (a system default of P-384 would
  // measure its generic arithmetic instead of the handshake).
  if (!SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384")) {
    fprintf(stderr, "hsclient: groups not available\n");
    exit(1);
  }
  const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof(alpn) - 1);
  char req[256];
  int reqlen = snprintf(req, sizeof req,
                        "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", host);
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[16384];
  while (now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
      c->failed++;
      close(fd);
      usleep(1000);
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host);
    SSL_set_fd(ssl, fd);
    int good = 0;
    if (SSL_connect(ssl) == 1) {
      if (SSL_session_reused(ssl)) c->resumed++;
      if (SSL_write(ssl, req, reqlen) == reqlen) {
        long got = 0;
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got += n;
        good = got >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
      }
    }
    if (good)
      c->ok++;
    else
      c->failed++;
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
  }
  SSL_CTX_free(ctx);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s HOST_NAME PORT SECONDS PROCESSES\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  int port = atoi(argv[2]);
  double secs = atof(argv[3]);
  int procs = atoi(argv[4]);
  /* MAP_SHARED lets the parent see the children's increments; private memory would be copied at
     fork. */
  struct counts* shared = mmap(NULL, sizeof(struct counts) * procs, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  memset(shared, 0, sizeof(struct counts) * procs);
  double start = now(), until = start + secs;
  for (int i = 0; i < procs; i++) {
    if (fork() == 0) {
      worker(host, port, until, &shared[i]);
      /* Skips the exit handlers and stdio flushing inherited from the parent. */
      _exit(0);
    }
  }
  while (wait(NULL) > 0) {
  }
  double took = now() - start;
  struct counts t = {0};
  for (int i = 0; i < procs; i++) {
    t.ok += shared[i].ok;
    t.resumed += shared[i].resumed;
    t.failed += shared[i].failed;
  }
  printf("handshakes=%ld resumed=%ld failed=%ld seconds=%.3f\n", t.ok, t.resumed, t.failed, took);
  return 0;
}
