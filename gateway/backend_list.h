// Reader of the backend list file: one "host:port" per line, "#" comments.
#pragma once

#include <istream>
#include <string>

#include "backends/load_balancer.h"

namespace zerith {

// Empties `servers`, then appends one pair per valid entry line in file order.
// Writes one line per accepted entry to standard output and one line per
// rejected line (or an unreadable file) to standard error; never throws for
// anything in the file.
void loadBackendServers(const std::string& fileName, BackendAddressList& servers);

// The same for text already open: the lines of `input` up to its end.
void loadBackendServers(std::istream& input, BackendAddressList& servers);

}  // namespace zerith
