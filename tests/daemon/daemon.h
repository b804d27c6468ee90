// The built daemon, run in a mount namespace of its own with a private /run
// (its status socket path is fixed), from a temporary data directory.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "support/support.h"

namespace kestro::testing {

// A loopback TCP socket (close-on-exec, so that a daemon started meanwhile
// does not inherit it) bound to `port`, 0 for any free one, and listening
// when asked. fd is -1 when the bind fails.
struct LoopbackSocket {
  int fd;
  int port;  // the port it is bound to
};
LoopbackSocket BindLoopback(int port, bool listening);

// A free loopback TCP port (bound and released).
int FreePort();

struct DaemonConfig {
  std::string control_url;              // empty: none given
  std::string cluster_url = "unix:/nonexistent/cluster.sock";
  std::string extra;                    // more YAML lines
  int https_port = 0;                   // 0: a free port
  int http_port = 0;
};

class Daemon {
 public:
  explicit Daemon(DaemonConfig c = {});
  ~Daemon();

  // Writes the configuration and the given files into the data directory,
  // starts the process and waits until HTTPS accepts connections (or the
  // process ended). Gives false when it did not come up.
  bool Start(bool wait_ready = true);
  // Waits for the process to end by itself; gives its exit status.
  int WaitExit();
  // Sends a signal and waits for the exit status.
  int Stop(int sig = SIGTERM);

  // Runs a program inside the daemon's mount namespace.
  CommandResult Exec(std::vector<std::string> argv);

  std::string Log();  // everything written on standard error so far
  bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& data() const { return data_; }
  const std::string& config_path() const { return config_; }
  int https_port() const { return cfg_.https_port; }
  int http_port() const { return cfg_.http_port; }
  std::string https_addr() const { return "127.0.0.1:" + std::to_string(cfg_.https_port); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  Child* child() { return child_.get(); }

  // curl arguments that reach `host` on the HTTPS port.
  std::vector<std::string> Resolve(const std::string& host) const;

 private:
  bool StartOnce(bool wait_ready);

  DaemonConfig cfg_;
  bool pick_https_ = false, pick_http_ = false;  // ports chosen here, not by the test
  TempDir dir_;
  std::string data_, config_, log_;
  std::unique_ptr<Child> child_;
  int status_ = -1000;
};

// The daemon executable.
std::string DaemonBinary();

}  // namespace kestro::testing
