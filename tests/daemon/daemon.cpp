#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestro::testing {

std::string DaemonBinary() { return KESTRO_PROXY_BIN; }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

Daemon::Daemon(DaemonConfig c) : cfg_(std::move(c)) {
  if (cfg_.https_port == 0) cfg_.https_port = FreePort();
  if (cfg_.http_port == 0) cfg_.http_port = FreePort();
  data_ = dir_ / "data";
  config_ = dir_ / "proxy.yml";
  log_ = dir_ / "stderr.log";
  Run({"mkdir", "-p", data_});
}

Daemon::~Daemon() {
  if (child_ && status_ == -1000) Stop(SIGKILL);
}

bool Daemon::Start(bool wait_ready) {
  {
    std::ofstream f(config_);
    if (!cfg_.control_url.empty()) f << "control-url: " << cfg_.control_url << "\n";
    f << "cluster-url: " << cfg_.cluster_url << "\n"
      << "listen-https: 127.0.0.1:" << cfg_.https_port << "\n"
      << "listen-http: 127.0.0.1:" << cfg_.http_port << "\n"
      << "data-dir: " << data_ << "\n"
      << cfg_.extra;
  }
  // A private /run, so that the fixed socket path is ours alone.
  std::string script = "mount -t tmpfs tmpfs /run && exec \"$0\" serve -c \"$1\" 2>\"$2\"";
  child_ = std::make_unique<Child>(std::vector<std::string>{"unshare", "--mount", "--propagation", "private",
                                                            "sh", "-c", script, DaemonBinary(), config_, log_});
  if (!wait_ready) return true;
  for (int i = 0; i < 200; ++i) {
    if (CanConnect(cfg_.https_port) && Log().find("Listening for HTTPS") != std::string::npos) {
      // The status socket is opened before the HTTPS listener.
      return true;
    }
    if (kill(child_->pid(), 0) != 0) return false;
    // An exited child is a zombie until reaped: look at its state.
    std::ifstream st("/proc/" + std::to_string(child_->pid()) + "/stat");
    std::string line;
    std::getline(st, line);
    auto rp = line.rfind(')');
    if (rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Daemon::WaitExit() {
  if (status_ == -1000) status_ = child_->Wait(std::chrono::seconds(20));
  return status_;
}

int Daemon::Stop(int sig) {
  if (!child_) return -1;
  if (status_ != -1000) return status_;
  child_->Kill(sig);
  status_ = child_->Wait(std::chrono::seconds(20));
  return status_;
}

CommandResult Daemon::Exec(std::vector<std::string> argv) {
  std::vector<std::string> full = {"nsenter", "--mount", "--target", std::to_string(child_->pid())};
  // The shell's pid is the daemon's: sh exec'ed it.
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full);
}

std::string Daemon::Log() {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Daemon::WaitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::string> Daemon::Resolve(const std::string& host) const {
  return {"--resolve", host + ":" + std::to_string(cfg_.https_port) + ":127.0.0.1"};
}

}  // namespace kestro::testing
