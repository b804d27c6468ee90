/*
 * Starts and stops what tests need around them: scratch directories, child processes, an event
 * loop thread and a log sink, mostly released by destructors. Child streams output through a pipe
 * while the process runs, whereas Run sends output to files in a TempDir and reads them back once
 * the process has ended. Both poll waitpid without blocking against a steady-clock deadline and
 * encode the result alike. StartUpstream builds on Child, and HaveProgram on Run.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"

extern char** environ;

namespace kestro::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestro-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so path_ can only be taken from it afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::Child(std::vector<std::string> argv, bool capture_stderr) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the copies made by adddup2 don't
  // carry the flag, so the child keeps its output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (capture_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end open, reads would never reach end of file.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // The pid check matters because kill with -1 signals every process it may.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Returns the line without its newline. An empty string means a blank line, a timeout, end of file
// or an error; an unfinished line stays in buf_ for a later call.
std::string Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char b[4096];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return {};
    buf_.append(b, static_cast<size_t>(n));
  }
}

// Starts with what ReadLine left in buf_, then reads until end of file, an error or two seconds of
// silence.
std::string Child::ReadRest() {
  std::string out = std::move(buf_);
  buf_.clear();
  char b[4096];
  while (true) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}

void Child::Kill(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Exit code 3 gives 3; death by SIGKILL gives -9. The timeout value -1000 lies outside both
      // ranges.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CommandResult Run(std::vector<std::string> argv, std::chrono::seconds timeout) {
  TempDir dir;
  std::string out_path = dir / "out", err_path = dir / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files, unlike a pipe, can't fill up and block a child nobody is reading from.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  CommandResult res;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The status stays at its default of -1 when the spawn fails.
  if (rc != 0) return res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  auto slurp = [](const std::string& p) {
    std::string s;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
  };
  res.out = slurp(out_path);
  res.err = slurp(err_path);
  return res;
}

bool HaveProgram(const std::string& name) {
  // "command" is a shell builtin, hence the sh.
  return Run({"sh", "-c", "command -v " + name}).status == 0;
}

std::string TestsDir() { return KESTRO_TESTS_DIR; }

Upstream StartUpstream(const std::string& name, int port) {
  Upstream u;
  std::vector<std::string> argv{"python3", TestsDir() + "/peers/upstream.py", name};
  if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
  u.child = std::make_unique<Child>(argv);
  std::string line = u.child->ReadLine();
  // The peer's first output line must be its port; no line gives 0, and non-numeric text makes
  // stoi throw.
  u.port = line.empty() ? 0 : std::stoi(line);
  return u;
}

Loop::Loop() {
  // Without the guard, run() would return as soon as the loop had no work.
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ctx_.get_executor());
  thread_ = std::thread([this] { ctx_.run(); });
}

Loop::~Loop() {
  guard_.reset();
  // Stopping makes run() return even with operations pending, so the join can't wait on them.
  ctx_.stop();
  thread_.join();
}

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto st = state_;
  // The sink shares ownership of the state instead of capturing this, so the lines and mutex live
  // as long as the sink does.
  log::SetSink([st](std::string_view line) {
    std::lock_guard lk(st->mu);
    st->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::SetSink(nullptr); }

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lk(state_->mu);
  return state_->lines;
}

bool LogCapture::Contains(std::string_view s) {
  // Searches a copy, so the lock isn't held during the search.
  for (auto& l : Lines()) {
    if (l.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kestro::testing
