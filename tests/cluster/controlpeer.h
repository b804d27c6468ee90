// Drives tests/peers/controlpeer, the stand-in for control: commands go to
// its stdin, and each gives one line on its stdout. Its stderr (the yamux
// library's diagnostics) is kept in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kestro::testing {

inline bool HaveControlPeer() {
  return !std::string(KESTRO_CONTROLPEER).empty() && std::filesystem::exists(KESTRO_CONTROLPEER);
}

class ControlPeer {
 public:
  // Starts the peer with its flags and reads its "listening <addr>" line.
  ControlPeer(std::vector<std::string> flags, const std::string& stderrPath) : stderr_(stderrPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {KESTRO_CONTROLPEER};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the control peer");
    std::string first = ReadLine();
    if (first.rfind("listening ", 0) != 0) throw std::runtime_error("control peer: " + first + Stderr());
    addr_ = first.substr(10);
  }

  ~ControlPeer() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The address it listens on: the socket path, or "127.0.0.1:port".
  const std::string& addr() const { return addr_; }

  // Sends one command and gives its answer line.
  std::string Do(const std::string& command) {
    std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("control peer: cannot write");
    }
    return ReadLine();
  }

  // One line of output; "" when none came within a minute (a guard against
  // hangs, not a time limit under test).
  std::string ReadLine() {
    std::string got;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return got;
      }
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 60000) != 1) return "";
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // The reference library's error lines, but those that only say a frame
  // could not be sent because the peer had just closed its own connection
  // (the "close" command races with frames in flight).
  std::string Errors() const {
    std::string out;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) {
      if (line.find("[ERR]") == std::string::npos) continue;
      if (line.find("use of closed network connection") != std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

  std::string Stderr() const {
    std::ifstream in(stderr_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::string addr_;
  std::string stderr_;
};

// Makes a CA and certificates signed by it with the openssl command.
class TestPKI {
 public:
  explicit TestPKI(std::string dir) : dir_(std::move(dir)) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca"
        " -keyout " + path("ca.key") + " -out " + path("ca.pem") + " 2>/dev/null");
  }

  // name.pem and name.key: a certificate for CN `cn` with the DNS names
  // `sans` (comma-separated), signed by the CA.
  void Issue(const std::string& name, const std::string& cn, const std::string& sans) {
    std::string ext = path(name + ".ext");
    std::ofstream(ext) << (sans.empty() ? "" : "subjectAltName=" + sans + "\n");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn + " -keyout " +
        path(name + ".key") + " -out " + path(name + ".csr") + " 2>/dev/null");
    Run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path("ca.pem") + " -CAkey " +
        path("ca.key") + " -CAcreateserial -extfile " + ext + " -out " + path(name + ".pem") + " 2>/dev/null");
  }

  std::string path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  static void Run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::string dir_;
};

}  // namespace kestro::testing
