// The daemon's configuration: the YAML file record, its loader, and the
// in-memory Config that the proxy object and the link carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace kestro::config {

// Where the control link is dialled when cluster-url is absent or empty.
inline constexpr std::string_view kDefaultClusterURL = "unix:/run/kestro/control/cluster.sock";

// The file is read whole into memory; anything larger is refused.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The file's record. Every field is text; a key missing from the file keeps
// the default given here. ControlURL is required.
struct FileConfig {
  std::string ProxyID = "local";                                  // proxy-id
  std::string ControlURL;                                         // control-url
  std::string ClusterURL = std::string(kDefaultClusterURL);       // cluster-url
  std::string CertFile = "/var/lib/kestro/ipc/proxy-local.pem";   // cluster-cert-file
  std::string KeyFile = "/var/lib/kestro/ipc/proxy-local.key";    // cluster-key-file
  std::string CACertFile = "/var/lib/kestro/ipc/ca.pem";          // cluster-ca-cert-file
  std::string ListenHTTPS = ":443";                               // listen-https
  std::string ListenHTTP = ":80";                                 // listen-http
  std::string ListenMetrics;                                      // listen-metrics
  std::string CacheDir = "/var/lib/kestro/proxy";                 // data-dir

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// Reads and decodes the file at path. Errors:
//   the read error as the OS reports it ("open /x.yml: no such file or directory");
//   "cannot parse config <path>: <YAML reader error>";
//   "control-url is required".
Result<FileConfig> LoadFileConfig(const std::string& path);

// The decoding half of LoadFileConfig, on text already read: decode, check
// control-url, default cluster-url. path only names the file in errors.
// A plain function over bytes, so that a fuzz target can call it.
Result<FileConfig> ParseFileConfig(std::string_view text, std::string_view path);

// Decodes YAML text into cfg the way the loader does, without the required
// and default checks. On error, cfg may hold part of the file's values.
// The error text is the YAML reader's ("yaml: unmarshal errors:\n  line 3:
// mapping key \"proxy-id\" already defined at line 1").
Error DecodeYAML(std::string_view text, FileConfig& cfg);

// The daemon's configuration in memory, made once at start and read-only.
struct Config {
  std::string ProxyID;
  std::string ControlURL;
  std::string ClusterURL;
  std::string CertFile;
  std::string KeyFile;
  std::string CACertFile;
  std::string CacheDir;
  std::vector<std::string> Listens;  // the HTTPS address, then the HTTP address

  friend bool operator==(const Config&, const Config&) = default;
};

// Builds the Config of a loaded FileConfig. Cannot fail.
Config Derive(const FileConfig& fc);

}  // namespace kestro::config
