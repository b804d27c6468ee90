// kestro-proxy: the data plane's one executable. `serve` runs the daemon;
// `status` and `route list` ask a running daemon over its status socket.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/proxy/status_cmd.h"
#include "platform/tls/buffer_cache.h"
#include "proxy/cli/serve.h"
#include "proxy/proxy.h"

#ifndef KESTRO_BUILD_VERSION
#define KESTRO_BUILD_VERSION "dev"
#endif
#ifndef KESTRO_BUILD_COMMIT
#define KESTRO_BUILD_COMMIT ""
#endif
#ifndef KESTRO_BUILD_DATE
#define KESTRO_BUILD_DATE ""
#endif

#ifdef KESTRO_PROFILE_GENERATE
// A build that gathers a profile for the optimised build writes it here:
// the daemon's way out below skips the exit handlers that would.
extern "C" void __gcov_dump();
#endif

namespace {

// Ends the process without running static destructors (the link and the
// metrics listener end with it; nothing waits for them).
[[noreturn]] void QuickExit(int code) {
#ifdef KESTRO_PROFILE_GENERATE
  __gcov_dump();
#endif
  std::_Exit(code);
}

constexpr const char* kName = "kestro-proxy";
constexpr const char* kUsage = "kestro's data plane: terminates TLS and routes to apps from a cached table";
constexpr const char* kDefaultConfig = "/etc/kestro/proxy/proxy.yml";

// Used for --version and for the running daemon, so both report the same text.
std::string VersionText() {
  return kestro::cli::VersionText(KESTRO_BUILD_VERSION, KESTRO_BUILD_COMMIT, KESTRO_BUILD_DATE);
}

// Gives back the exit status, so that main can print and return in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// What the shell may complete after the words typed so far: the commands at
// the top, a command's subcommands, or its flags.
void PrintCompletion(const std::vector<std::string>& words) {
  // Flags are left out so that they don't hide the command: "route --json list" gives route, list.
  // An unknown command matches no case below and prints nothing.
  std::vector<std::string> path;
  for (const auto& w : words) {
    if (!w.empty() && w[0] != '-') path.push_back(w);
  }
  std::vector<std::string> out;
  if (path.empty()) {
    out = {"serve", "status", "route", "help", "h"};
  } else if (path[0] == "serve") {
    out = {"--config", "-c", "--help", "-h"};
  } else if (path[0] == "status" || (path[0] == "route" && path.size() > 1 && path[1] == "list")) {
    out = {"--config", "-c", "--json", "--help", "-h"};
  } else if (path[0] == "route") {
    out = {"list", "help", "h"};
  } else if (path[0] == "help" || path[0] == "h") {
    out = {"serve", "status", "route"};
  }
  for (const auto& s : out) std::printf("%s\n", s.c_str());
}

// Help texts for the parser, with our usage lines.
class Formatter : public CLI::Formatter {
 public:
  // The name passed in is not used; the full command path is built from the parents instead, as in
  // "kestro-proxy route list [options]".
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string path;
    for (const CLI::App* a = app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
    std::string out = "USAGE:\n   " + path;
    // The empty filter asks for every defined subcommand; without an argument the call would give
    // only those parsed.
    if (!app->get_subcommands({}).empty()) out += " command";
    out += " [options]\n";
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything allocates through OpenSSL.
  kestro::tls::InstallBufferCache();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.back() == "--generate-bash-completion") {
    args.pop_back();
    PrintCompletion(args);
    return 0;
  }
  // "help [command...]" is the same as "command... --help".
  if (!args.empty() && (args[0] == "help" || args[0] == "h")) {
    args.erase(args.begin());
    args.push_back("--help");
  } else if (args.size() >= 2 && args[0] == "route" && (args[1] == "help" || args[1] == "h")) {
    args.erase(args.begin() + 1);
    args.push_back("--help");
  }

  CLI::App app{kUsage, kName};
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("-h,--help", "show help");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "print the version");
  app.require_subcommand(0, 1);

  std::string serve_config = kDefaultConfig;
  CLI::App* serve = app.add_subcommand("serve", "Run the proxy");
  serve->add_option("-c,--config", serve_config, "proxy config file")->capture_default_str();

  std::string status_config = kDefaultConfig;
  bool status_json = false;
  CLI::App* status = app.add_subcommand("status", "Show this proxy: identity, control link, and how much it is serving");
  status->add_option("-c,--config", status_config, "proxy config file")->capture_default_str();
  status->add_flag("--json", status_json, "print the raw status as JSON");

  CLI::App* route = app.add_subcommand("route", "Inspect the routing table this proxy serves from");
  route->require_subcommand(0, 1);
  std::string list_config = kDefaultConfig;
  bool list_json = false;
  CLI::App* list = route->add_subcommand("list", "List the cached routes: hostname -> target");
  list->add_option("-c,--config", list_config, "proxy config file")->capture_default_str();
  list->add_flag("--json", list_json, "print the raw table as JSON");

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  if (show_version) {
    std::printf("%s version %s\n", kName, VersionText().c_str());
    return 0;
  }
  if (serve->parsed()) {
    kestro::proxy::SetVersion(VersionText());
    kestro::Error err = kestro::cli::Serve(serve_config);
    std::fflush(stdout);
    if (err) {
      Fail(err.message());
      std::fflush(stderr);
      QuickExit(1);
    }
    QuickExit(0);
  }
  if (status->parsed()) {
    if (kestro::Error err = kestro::cmd::execStatus(status_config, status_json)) return Fail(err.message());
    return 0;
  }
  if (list->parsed()) {
    if (kestro::Error err = kestro::cmd::execRouteList(list_config, list_json)) return Fail(err.message());
    return 0;
  }
  if (route->parsed()) {
    std::cout << route->help();
    return 0;
  }
  std::cout << app.help();
  return 0;
}
