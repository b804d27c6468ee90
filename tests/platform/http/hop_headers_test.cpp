// Hop-by-hop fields are removed before a request or answer is passed on:
// the fixed list, whatever Connection names (in any case, across several
// Connection fields), and nothing else, with the order of the rest kept.
#include <gtest/gtest.h>

#include "platform/http/reverse_proxy.h"

namespace kestro::http {
namespace {

std::string Names(const Header& h) {
  std::string out;
  for (const auto& f : h) out += f.name + "=" + f.value + ";";
  return out;
}

TEST(HopHeaders, RemovesTheListAndWhatConnectionNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  const Case cases[] = {
      {{{"Accept", "*/*"}, {"Keep-Alive", "timeout=5"}, {"Te", "trailers"}, {"X-A", "1"}}, "Accept=*/*;X-A=1;"},
      {{{"Connection", "x-secret, X-Other"}, {"X-Secret", "s"}, {"Host", "h"}, {"X-Other", "o"}, {"X-Keep", "k"}},
       "Host=h;X-Keep=k;"},
      {{{"Connection", "x-a"}, {"X-B", "b"}, {"Connection", "X-B"}, {"X-A", "a"}, {"X-C", "c"}}, "X-C=c;"},
      {{{"Transfer-Encoding", "chunked"}, {"Upgrade", "websocket"}, {"Proxy-Authorization", "p"},
        {"Proxy-Connection", "keep-alive"}, {"Trailer", "X"}, {"Proxy-Authenticate", "b"}},
       ""},
      {{{"X-Connection", "a"}, {"Connections", "b"}}, "X-Connection=a;Connections=b;"},
      // Lower case goes too; names of the same lengths that differ stay.
      {{{"te", "t"}, {"keep-alive", "k"}, {"upgrade", "u"}, {"Tf", "1"}, {"Trailex", "2"}, {"Upgradf", "3"},
        {"Connectiom", "4"}, {"Keep-Alivf", "5"}, {"Proxy-Connectiom", "6"}, {"Transfer-Encodinh", "7"},
        {"Proxy-Authenticatf", "8"}, {"Proxy-Authorizatiom", "9"}},
       "Tf=1;Trailex=2;Upgradf=3;Connectiom=4;Keep-Alivf=5;Proxy-Connectiom=6;Transfer-Encodinh=7;"
       "Proxy-Authenticatf=8;Proxy-Authorizatiom=9;"},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [n, v] : c.in) h.Add(n, v);
    RemoveHopByHopHeaders(h);
    EXPECT_EQ(Names(h), c.want);
  }
}

}  // namespace
}  // namespace kestro::http
