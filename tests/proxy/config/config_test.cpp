/*
 * Checks how the proxy's YAML file becomes a FileConfig and then, through Derive, a Config. Tests
 * on the ConfigFile fixture write a text to a temporary file and load it with LoadFileConfig, so
 * open, read and size errors are covered too; the others hand text straight to ParseFileConfig.
 * Two tables carry most of the rules: one lists texts that load and how they differ from the
 * defaults, the other lists texts that fail and the exact message. The messages are compared in
 * full in most places, so a change of wording shows up here.
 */
#include "proxy/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kestro::config {
namespace {

namespace fs = std::filesystem;

// The directory bears the process id, so test processes running side by side don't share it. It is
// removed after each test and made again for the next.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestro-config-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, so each table case starts from its own text alone. The
  // stream is closed before the path is returned.
  std::string write(const std::string& text, const std::string& name = "proxy.yml") {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// The defaults come from FileConfig itself; only control-url, which has none, is filled in.
FileConfig defaults() {
  FileConfig c;
  c.ControlURL = "http://127.0.0.1:8080";
  return c;
}

TEST_F(ConfigFile, MissingFileGivesTheOpenError) {
  std::string path = (dir_ / "absent.yml").string();
  auto r = LoadFileConfig(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + path + ": no such file or directory");
  // The code is kept beside the text, so a caller can tell a missing file from other failures
  // without reading the message.
  EXPECT_EQ(r.error().code().value(), ENOENT);
}

TEST_F(ConfigFile, DirectoryGivesTheReadError) {
  // Opening a directory for reading succeeds and only the read fails, hence "read" in the message
  // and not "open".
  auto r = LoadFileConfig(dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(ConfigFile, OversizedFileIsRefused) {
  // Valid YAML with a long comment, 18 bytes over the limit: 15 for the first line, 2 for "# " and
  // 1 for the last line end. Only the size can be the reason for refusal.
  std::string big = "control-url: x\n# " + std::string(kMaxConfigBytes, 'a') + "\n";
  auto r = LoadFileConfig(write(big));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("larger than 1048576 bytes"), std::string::npos) << r.error().message();
}

TEST_F(ConfigFile, OnlyControlURLGivesEveryDefault) {
  auto r = LoadFileConfig(write("control-url: http://127.0.0.1:8080\n"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, defaults());
  // Spelt out because defaults() takes its values from FileConfig too, so the comparison above
  // wouldn't notice a changed default.
  EXPECT_EQ(r->ProxyID, "local");
  EXPECT_EQ(r->ClusterURL, "unix:/run/kestro/control/cluster.sock");
  EXPECT_EQ(r->CertFile, "/var/lib/kestro/ipc/proxy-local.pem");
  EXPECT_EQ(r->KeyFile, "/var/lib/kestro/ipc/proxy-local.key");
  EXPECT_EQ(r->CACertFile, "/var/lib/kestro/ipc/ca.pem");
  EXPECT_EQ(r->ListenMetrics, "");
  EXPECT_EQ(r->CacheDir, "/var/lib/kestro/proxy");

  Config c = Derive(*r);
  EXPECT_EQ(c.ProxyID, "local");
  EXPECT_EQ(c.ControlURL, "http://127.0.0.1:8080");
  EXPECT_EQ(c.ClusterURL, "unix:/run/kestro/control/cluster.sock");
  EXPECT_EQ(c.CacheDir, "/var/lib/kestro/proxy");
  // Derive joins the two listen addresses into one list, HTTPS first.
  EXPECT_EQ(c.Listens, (std::vector<std::string>{":443", ":80"}));
}

TEST_F(ConfigFile, EveryKeyIsRead) {
  // The IPv6 address is quoted because a plain "[" would start a YAML list.
  auto r = LoadFileConfig(write(R"(# a full file
proxy-id: edge-1
control-url: https://control.internal:9443
cluster-url: 10.0.0.1:7443
cluster-cert-file: /c.pem
cluster-key-file: /c.key
cluster-ca-cert-file: /ca.pem
listen-https: 0.0.0.0:8443
listen-http: "[::]:8080"
listen-metrics: 127.0.0.1:9100
data-dir: /srv/proxy
)"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Filled by position, so the order must follow the members of FileConfig; swapping two strings
  // there would still compile.
  FileConfig want{"edge-1", "https://control.internal:9443", "10.0.0.1:7443", "/c.pem", "/c.key",
                  "/ca.pem", "0.0.0.0:8443", "[::]:8080", "127.0.0.1:9100", "/srv/proxy"};
  EXPECT_EQ(*r, want);
  Config c = Derive(*r);
  EXPECT_EQ(c, (Config{"edge-1", "https://control.internal:9443", "10.0.0.1:7443", "/c.pem", "/c.key",
                       "/ca.pem", "/srv/proxy", {"0.0.0.0:8443", "[::]:8080"}}));

  // listen-metrics has no place in Config.
  FileConfig without = want;
  without.ListenMetrics.clear();
  EXPECT_EQ(Derive(without), c);
}

// Files that load, and how the result differs from the defaults with
// control-url set.
struct LoadCase {
  const char* name;
  std::string text;
  // A plain function pointer, so the lambdas in the table can't capture anything.
  void (*edit)(FileConfig&);
};

TEST_F(ConfigFile, ValuesAndDefaults) {
  const std::string base = "control-url: http://127.0.0.1:8080\n";
  // A key with no value, ~ or null leaves the default, while a quoted empty string sets the field
  // empty; cluster-url is the exception and falls back to its default. Scalars keep their
  // spelling, so 0x1F stays "0x1F" and doesn't become 31. Quotes or a !!str tag turn ~ into text.
  const LoadCase cases[] = {
      {"cluster-url empty gives the default socket", base + "cluster-url: \"\"\n", [](FileConfig&) {}},
      {"data-dir empty sets it empty", base + "data-dir: \"\"\n", [](FileConfig& c) { c.CacheDir = ""; }},
      {"single-quoted empty sets it empty", base + "listen-http: ''\n", [](FileConfig& c) { c.ListenHTTP = ""; }},
      {"proxy-id with no value keeps local", base + "proxy-id:\n", [](FileConfig&) {}},
      {"tilde and null keep defaults", base + "proxy-id: ~\nlisten-https: null\ndata-dir: NULL\n",
       [](FileConfig&) {}},
      {"quoted null words are text", base + "proxy-id: \"~\"\nlisten-http: 'null'\n",
       [](FileConfig& c) { c.ProxyID = "~"; c.ListenHTTP = "null"; }},
      {"numbers are taken as written", base + "listen-https: 8443\nproxy-id: 0x1F\nlisten-http: 1e3\n",
       [](FileConfig& c) { c.ListenHTTPS = "8443"; c.ProxyID = "0x1F"; c.ListenHTTP = "1e3"; }},
      {"booleans and dates are text", base + "proxy-id: true\ndata-dir: 2024-01-02\n",
       [](FileConfig& c) { c.ProxyID = "true"; c.CacheDir = "2024-01-02"; }},
      {"explicit string tag keeps the text", base + "proxy-id: !!str ~\n", [](FileConfig& c) { c.ProxyID = "~"; }},
      {"unknown and misspelt keys are ignored", base + "proxy_id: x\nProxy-ID: y\nextra:\n  nested: [1, 2]\n",
       [](FileConfig&) {}},
      {"keys match exactly, quoted too", base + "\"proxy-id\": quoted-key\n",
       [](FileConfig& c) { c.ProxyID = "quoted-key"; }},
      {"block scalars keep their text", base + "proxy-id: |-\n  multi\n  line\n",
       [](FileConfig& c) { c.ProxyID = "multi\nline"; }},
      {"anchors and aliases", base + "listen-https: &a ':8443'\nlisten-http: *a\n",
       [](FileConfig& c) { c.ListenHTTPS = ":8443"; c.ListenHTTP = ":8443"; }},
      {"later documents are not read", base + "---\nproxy-id: other\n", [](FileConfig&) {}},
      {"flow mapping", "{control-url: http://127.0.0.1:8080, proxy-id: p}",
       [](FileConfig& c) { c.ProxyID = "p"; }},
      {"byte order mark", "\xEF\xBB\xBF" + base, [](FileConfig&) {}},
      {"binary tag is decoded", base + "proxy-id: !!binary ZWRnZQ==\n", [](FileConfig& c) { c.ProxyID = "edge"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = LoadFileConfig(write(tc.text));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Comparing the whole struct also shows that no field besides the edited ones has changed.
    FileConfig want = defaults();
    tc.edit(want);
    EXPECT_EQ(*r, want);
  }
}

TEST_F(ConfigFile, Failures) {
  struct Case {
    const char* name;
    std::string text;
    std::string yaml;  // the YAML reader's error, or empty for the control-url error
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"comments only", "# nothing here\n\n   # still nothing\n", ""},
      {"control-url empty", "control-url: \"\"\n", ""},
      {"control-url with no value", "control-url:\nproxy-id: p\n", ""},
      {"null document", "---\n...\n", ""},
      {"duplicate key", "proxy-id: a\ncontrol-url: http://c\nproxy-id: b\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"proxy-id\" already defined at line 1"},
      {"duplicate unknown key, quoted and plain",
       "control-url: http://c\nfoo: 1\n\"foo\": 2\nfoo: 3\n",
       "yaml: unmarshal errors:\n"
       "  line 3: mapping key \"foo\" already defined at line 2\n"
       "  line 4: mapping key \"foo\" already defined at line 2\n"
       "  line 4: mapping key \"foo\" already defined at line 3"},
      {"top-level list", "- control-url\n- x\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.FileConfig"},
      {"top-level list after comments", "# c\n\n- a\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into config.FileConfig"},
      {"top-level text", "just some words\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just so...` into config.FileConfig"},
      {"top-level number", "42\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `42` into config.FileConfig"},
      {"list where text is expected", "control-url: http://c\nlisten-https:\n  - :443\n  - :8443\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string"},
      {"mappings where text is expected, all reported",
       "control-url: {a: b}\nproxy-id:\n  x: 1\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      {"duplicate inside a nested mapping", "control-url: http://c\nproxy-id: {a: 1, a: 2}\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 2"},
      {"explicit tag that does not fit", "control-url: http://c\nproxy-id: !!int abc\n",
       "yaml: cannot construct !!str `abc` as a !!int"},
      {"invalid UTF-8", "control-url: http://c\nproxy-id: \xff\n", "yaml: invalid leading UTF-8 octet"},
      {"control character", "control-url: http://c\nproxy-id: a\x01b\n", "yaml: control characters are not allowed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = write(tc.text);
    auto r = LoadFileConfig(path);
    ASSERT_FALSE(r.ok());
    // The control-url error stands alone, without the path; a YAML error is prefixed with the file
    // it came from.
    if (tc.yaml.empty()) {
      EXPECT_EQ(r.error().message(), "control-url is required");
    } else {
      EXPECT_EQ(r.error().message(), "cannot parse config " + path + ": " + tc.yaml);
    }
  }
}

TEST(ParseFileConfig, SyntaxErrorNamesTheLine) {
  auto r = ParseFileConfig("control-url: http://c\nproxy-id: [a\n", "p.yml");
  ASSERT_FALSE(r.ok());
  // Finding the prefix at position 0 means the message starts with it. The line number and the
  // parser's own wording after it are left open.
  EXPECT_EQ(r.error().message().rfind("cannot parse config p.yml: yaml: line ", 0), 0u) << r.error().message();
}

TEST(ParseFileConfig, DeepNestingIsAnError) {
  // Parsing nested lists by recursion could use up the stack at 100000 levels, so the depth limit
  // has to be hit first.
  auto r = ParseFileConfig("proxy-id: " + std::string(100000, '['), "p.yml");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("exceeded max depth"), std::string::npos) << r.error().message();
}

TEST(ParseFileConfig, ParseErrorWinsOverMissingControlURL) {
  // The text has both faults, a repeated key and no control-url, and the parse error is the one
  // reported.
  auto r = ParseFileConfig("proxy-id: a\nproxy-id: b\n", "/etc/kestro/proxy/proxy.yml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "cannot parse config /etc/kestro/proxy/proxy.yml: yaml: unmarshal errors:\n"
            "  line 2: mapping key \"proxy-id\" already defined at line 1");
}

TEST(ParseFileConfig, ManyDuplicatesStayBounded) {
  std::string text = "control-url: x\n";
  for (int i = 0; i < 5000; ++i) text += "k: v\n";
  auto r = ParseFileConfig(text, "p.yml");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().message().size(), 10000u);
  EXPECT_NE(r.error().message().find("line 3: mapping key \"k\" already defined at line 2"), std::string::npos);
}

}  // namespace
}  // namespace kestro::config
