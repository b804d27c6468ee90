/*
 * Loads the YAML configuration file and turns it into the Config used at run time. LoadFileConfig
 * reads the bytes, ParseFileConfig decodes them over the built-in defaults and checks the result,
 * and Derive copies the fields across. Failures come back as error values, and no state is kept
 * between calls.
 */
#include "proxy/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace kestro::config {
namespace {

// "<op> <path>: <cause>", the cause being the system's text for errno with a
// lower-case first letter ("open /etc/x.yml: no such file or directory").
Error pathError(std::string_view op, std::string_view path, int err) {
  boost::system::error_code code(err, boost::system::system_category());
  std::string cause = code.message();
  // An acronym keeps its capitals: "No such file" becomes "no such file", while a text starting
  // with "RPC" stays as it is.
  if (!cause.empty() && cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      !std::isupper(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  return Error(std::string(op) + " " + std::string(path) + ": " + cause, code);
}

// Reads the whole file, refusing one larger than kMaxConfigBytes.
Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path, errno);

  std::string data;
  char buf[16 * 1024];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves the loop instead of returning, so that the descriptor is closed below.
      err = pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past the limit: exactly 1048576 bytes pass,
    // one more is refused.
    if (data.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      err = Error("read " + path + ": file is larger than " + std::to_string(kMaxConfigBytes) + " bytes",
                  boost::system::error_code(EFBIG, boost::system::system_category()));
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return data;
}

}  // namespace

Result<FileConfig> ParseFileConfig(std::string_view text, std::string_view path) {
  FileConfig cfg;
  if (Error err = DecodeYAML(text, cfg)) {
    return Error::wrap("cannot parse config " + std::string(path), err);
  }
  if (cfg.ControlURL.empty()) return Error("control-url is required");
  // A missing key already has this default; this catches an explicit empty value. Other optional
  // fields given as empty text stay empty.
  if (cfg.ClusterURL.empty()) cfg.ClusterURL = std::string(kDefaultClusterURL);
  return cfg;
}

Result<FileConfig> LoadFileConfig(const std::string& path) {
  auto data = readFile(path);
  if (!data) return data.error();
  return ParseFileConfig(*data, path);
}

Config Derive(const FileConfig& fc) {
  Config c;
  c.ProxyID = fc.ProxyID;
  c.ControlURL = fc.ControlURL;
  c.ClusterURL = fc.ClusterURL;
  c.CertFile = fc.CertFile;
  c.KeyFile = fc.KeyFile;
  c.CACertFile = fc.CACertFile;
  c.CacheDir = fc.CacheDir;
  // The order matters: Serve takes index 0 as HTTPS and index 1 as HTTP.
  c.Listens = {fc.ListenHTTPS, fc.ListenHTTP};
  return c;
}

}  // namespace kestro::config
