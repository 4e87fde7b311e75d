// The demo: PostgreSQL with the gateway's migration and a few demo rows, the
// Supabase REST stand-in answering from it, two instances and the real
// gateway binary; then sign-in, a browser and an SDK request, two refusals and
// a revocation that the gateway follows at its next refresh, each request run
// with curl and shown as the command that ran. Everything it starts is
// stopped, and its folders removed, at the end, on a failure and on Ctrl-C.
//
// It binds 127.0.0.1:443, port 8443 and 127.0.0.2-3 at 5001 and 6666, so it
// runs only inside a private network namespace (tests/in-netns.sh).
#pragma once

namespace zerith::demo {

// The exit status: 0 when every step behaved as expected, 1 when one did not
// or something could not start, 128 + the signal after Ctrl-C or SIGTERM, 2
// for a bad command line or a network namespace that is not private.
int runDemo(int argc, const char* const argv[]);

}  // namespace zerith::demo
