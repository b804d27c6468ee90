// The daemon's YAML configuration file, decoded the way the loader does.
//
// Property: a file that loads names control-url and a cluster-url.
#include "fuzz.h"
#include "proxy/config/config.h"

using namespace kestro;

KESTRO_FUZZ_TARGET(config_yaml) {
  std::string_view text = fuzz::AsText(data, size);
  if (text.size() > config::kMaxConfigBytes) return 0;
  Result<config::FileConfig> fc = config::ParseFileConfig(text, "/etc/kestro/proxy/proxy.yml");
  if (!fc.ok()) {
    FUZZ_CHECK(!fc.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!fc->ControlURL.empty());
  FUZZ_CHECK(!fc->ClusterURL.empty());
  config::Config c = config::Derive(*fc);
  FUZZ_CHECK(c.Listens.size() == 2);
  return 0;
}
