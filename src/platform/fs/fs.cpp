/*
 * Wraps blocking POSIX calls so that interrupted opens, reads and writes are retried and failures
 * come back as Error values. Descriptors are held by Fd, which closes them on early returns as
 * well. Since later system calls may overwrite errno, its value is taken before any cleanup runs.
 * WriteFileAtomic depends on its order of steps: write, sync, close, rename, then sync the
 * directory, so that the target name leads to either the old content or the complete new one.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

namespace kestro::fs {
namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) {
    return name;
  }
  if (dir.back() == '/') {
    return dir + name;
  }
  return dir + "/" + name;
}

// Closes a descriptor once, on every path.
class Fd {
 public:
  // A negative descriptor is accepted and means the open failed; callers test get() before use.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closes now and gives close's errno (0 on success).
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor doesn't close the number again: Linux has
    // released it by then, and another thread may already have been given it.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  // GRND_NONBLOCK fails instead of waiting while the kernel's random pool is not ready; process id
  // and time then stand in. The number only spreads names out: exclusive creation is what keeps
  // two writers apart.
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return v;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r gives a pointer, possibly to a static text.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  // "No such file" -> "no such file", but "RPC struct is bad" stays.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), boost::system::error_code(err, boost::system::system_category()));
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a symbolic link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: drop trailing slashes, then the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') {
    --i;
  }
  // For "/a/b/", i stops at 4 and j at 3, just after the slash before "b", so the parent is the
  // first j - 1 = 2 characters, "/a".
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') {
    --j;
  }
  // With j at 0 ("a") or 1 ("/a") the parent is the working directory or the root, and the
  // recursion ends.
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (Error err = MkdirAll(parent, mode)) {
      return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // "a/." and races with another creator: fine if a directory is there.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return PathError("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return PathError("open", path, errno);
  }
  std::string out;
  struct stat st;
  // The size only guides the reservation. Reading goes on to end of file, so a file that reports
  // size 0 or grows meanwhile is still read, within the limit.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1);
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return PathError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    // Checked before appending, so out never exceeds the limit. With a limit of 10 and 8 bytes
    // held, 2 more are accepted and 3 are refused.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Error("read " + path + ": file is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error WriteFileAtomic(const std::string& dir, const std::string& name, std::string_view data,
                      mode_t mode, bool unique_tmp) {
  const std::string target = Join(dir, name);
  std::string tmp;
  int raw = -1;
  if (unique_tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp = target + ".tmp" + std::to_string(RandomNumber());
      raw = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      // Only a name already taken leads to another try. After 100 clashes raw is still negative
      // and EEXIST is reported.
      if (raw >= 0 || errno != EEXIST) {
        break;
      }
    }
  } else {
    tmp = target + ".tmp";
    // The fixed name suits one writer at a time, since two would write into the same file. O_TRUNC
    // discards what an interrupted run left behind.
    raw = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  }
  if (raw < 0) {
    return PathError("open", tmp, errno);
  }
  Fd fd(raw);
  auto fail = [&](std::string_view op, int err) {
    Error e = PathError(op, tmp, err);
    ::unlink(tmp.c_str());
    return e;
  };

  size_t off = 0;
  // A write may take fewer bytes than asked: if 4096 of 10000 go out, the next call offers the
  // remaining 5904. Empty data skips the loop and yields an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Without this sync before the rename, a crash could leave the target name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return fail("sync", errno);
  }
  // Closing before the rename lets an error reported only by close leave the old target untouched.
  if (int err = fd.Close()) {
    return fail("close", err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + target + ": " + ErrnoText(err),
                 boost::system::error_code(err, boost::system::system_category()));
  }
  // The rename is durable once the directory is synced.
  const std::string dirpath = dir.empty() ? "." : dir;
  Fd dfd(OpenRetry(dirpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place here, so an error from this point on means its durability
  // is unconfirmed, not that the old file remains.
  if (dfd.get() < 0) {
    return PathError("open", dirpath, errno);
  }
  if (::fsync(dfd.get()) != 0) {
    return PathError("sync", dirpath, errno);
  }
  return {};
}

}  // namespace kestro::fs
