// An address a listener binds to, as an operator writes it in a setting:
// "127.0.0.1:9901" or "[::1]:9901", with a numeric host only, so that two
// listeners can be compared without a name lookup. Plain values.
#pragma once

#include <optional>
#include <string>

namespace zerith {

struct ListenAddress {
  std::string host;  // numeric IPv4 or IPv6 text, without brackets
  int port = 0;      // 1 to 65535
};

// Parses "a.b.c.d:port" or "[v6]:port"; nothing for any other text (a host
// name, a missing or zero port, a bare IPv6 address, surrounding spaces).
std::optional<ListenAddress> parseListenAddress(const std::string& text);

// The address as it would be written in a setting ("[::1]:9901").
std::string toText(const ListenAddress& address);

// Whether two listeners on these addresses would receive connections meant
// for each other: the same port, and the same host or a wildcard host that
// covers the other (0.0.0.0 covers every IPv4 address, :: every address,
// IPv4 included, since the listeners do not set IPV6_V6ONLY). Hosts that do
// not parse compare by their text.
bool listenersOverlap(const ListenAddress& first, const ListenAddress& second);

}  // namespace zerith
