// The process entry of the gateway: parses the command line and the
// environment, builds the proxy server object, fills the backend pool, starts
// the background threads and serves until the server stops. Returns the exit
// status (1 for start-up failures and a server that cannot listen, 0
// otherwise).
#pragma once

namespace zerith {

int runGateway(int argc, const char* const argv[]);

}  // namespace zerith
