#include "daemon/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace kestro::testing {

std::string DaemonBinary() { return KESTRO_PROXY_BIN; }

LoopbackSocket BindLoopback(int port, bool listening) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return {-1, port};
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listening) listen(fd, 1);
  return {fd, ntohs(a.sin_port)};
}

int FreePort() {
  // The kernel may hand out the port it just released again on the next
  // bind to port 0, so two calls in a row can give one port: never give a
  // port twice in this process.
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  for (;;) {
    LoopbackSocket s = BindLoopback(0, false);
    if (s.fd < 0) continue;
    close(s.fd);
    if (given.insert(s.port).second) return s.port;
  }
}

namespace {
// Whether process `pid` itself holds a loopback TCP socket listening on
// `port`: a connect alone could reach another process's listener that
// happens to hold the port.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && state == "0A" && inodes.count(inode)) return true;
  }
  return false;
}
}  // namespace

Daemon::Daemon(DaemonConfig c) : cfg_(std::move(c)) {
  pick_https_ = cfg_.https_port == 0;
  pick_http_ = cfg_.http_port == 0;
  if (pick_https_) cfg_.https_port = FreePort();
  if (pick_http_) cfg_.http_port = FreePort();
  data_ = dir_ / "data";
  config_ = dir_ / "proxy.yml";
  log_ = dir_ / "stderr.log";
  Run({"mkdir", "-p", data_});
}

Daemon::~Daemon() {
  if (child_ && status_ == -1000) Stop(SIGKILL);
}

bool Daemon::Start(bool wait_ready) {
  // Another test process may bind a port between its release and the
  // daemon's bind: when a port we picked ourselves turns out taken, pick
  // fresh ones and start again.
  for (int attempt = 0;; ++attempt) {
    bool up = StartOnce(wait_ready);
    if (!wait_ready) return up;
    std::string log = Log();
    auto taken = [&](int port) {
      return log.find("127.0.0.1:" + std::to_string(port) + ": bind: address already in use") != std::string::npos;
    };
    bool https_taken = pick_https_ && taken(cfg_.https_port);
    bool http_taken = pick_http_ && taken(cfg_.http_port);
    if (up && !http_taken) return true;  // the plain HTTP listener failing alone leaves HTTPS serving
    if (attempt == 4 || !(https_taken || http_taken)) return up;
    if (up) child_->Kill(SIGKILL);
    child_->Wait(std::chrono::seconds(20));
    child_.reset();
    if (pick_https_) cfg_.https_port = FreePort();
    if (pick_http_) cfg_.http_port = FreePort();
  }
}

bool Daemon::StartOnce(bool wait_ready) {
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
    if (ListensOn(child_->pid(), cfg_.https_port)) {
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
