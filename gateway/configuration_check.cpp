/*
 * Runs the start-up checks one after another and turns the outcome into an exit status.
 * checkConfiguration hands one Faults counter to the TLS, backend and deployment checks, which
 * write findings to standard output and report failures through the counter. The Supabase check
 * gets no counter, so what it finds cannot change the status. The two functions outside the
 * unnamed namespace return their text instead of writing it, which leaves the caller to decide
 * whether it counts as a fault.
 */
#include "gateway/configuration_check.h"

#include <exception>
#include <iostream>

#include "backends/load_balancer.h"
#include "common/access_log.h"
#include "common/deployment_settings.h"
#include "common/output_line.h"
#include "crypto/session_key_file.h"
#include "gateway/backend_list.h"
#include "gateway/tls_files.h"

namespace zerith {

namespace {

// Counts the faults and writes each one.
class Faults {
 public:
  // One call is one fault, however many lines the text holds: the TLS check passes two lines
  // joined by a newline and the total rises by 1.
  void add(const std::string& lines) {
    writeLine(std::cerr, lines);
    ++count;
  }
  int total() const { return count; }

 private:
  int count = 0;
};

void checkTls(const CommandLineSettings& options, Faults& faults) {
  const std::string listener = std::string(kListenAddress) + ":" + std::to_string(options.port);
  if (!options.servesTls()) {
    writeLine(std::cout, "Listener: HTTP on " + listener);
    return;
  }
  writeLine(std::cout, "Listener: HTTPS on " + listener);
  // The fault text is tested and bound in one step; an empty optional means that the pair loads.
  if (std::optional<std::string> fault = tlsFilesFault(options.certificateFile, options.keyFile)) {
    faults.add(std::string(kTlsServerNotValidLine) + "\n" + *fault);
  } else {
    writeLine(std::cout, "TLS: the certificate chain " + options.certificateFile + " and its key " + options.keyFile +
                             " load");
  }
}

void checkBackends(const CommandLineSettings& options, Faults& faults) {
  if (options.backendsFile.empty()) {
    writeLine(std::cout, "Backends (health probes only): the defaults, localhost:8081, localhost:8082, localhost:8083");
    return;
  }
  BackendAddressList servers;
  loadBackendServers(options.backendsFile, servers);  // its own lines for each entry
  // Only an empty list is a fault. A file with three valid entries and one rejected line still
  // passes, reported as 3, and the rejected line shows only in the loader's own output.
  if (servers.empty()) {
    faults.add("Error: No valid backend servers found in file");
  } else {
    writeLine(std::cout, "Backends (health probes only): " + std::to_string(servers.size()) + " from " +
                             options.backendsFile);
  }
}

void checkSupabase(const SupabaseConfig& supabase) {
  if (!isSupabaseConfigured(supabase)) {
    writeLine(std::cout, "Supabase: not configured (SUPABASE_API_KEY unset): the default tokens only, no routes");
    return;
  }
  writeLine(std::cout, "Supabase: " + supabase.url + ", table " + supabase.tokenTable + ", procedure " +
                           supabase.tokenInstanceJoinFunc + " (not called by the check)");
  // Goes to standard error but is not counted, so the check can warn here and still exit with 0.
  if (std::optional<std::string> warning = placeholderUrlWarning(supabase)) writeLine(std::cerr, *warning);
}

// The key file and the access log each have their own try block, so that a failure in one is
// counted and the remaining checks still run.
void checkDeployment(const CommandLineSettings& options, const DeploymentSettings& deployment, Faults& faults) {
  try {
    const SessionKeyRing keys = loadSessionKeys(deployment.sessionKeyFile);
    writeLine(std::cout, deployment.sessionKeyFile.empty()
                             ? std::string("Session keys: a random key at every start")
                             : "Session keys: " + std::to_string(keys.size()) + " from " + deployment.sessionKeyFile);
  } catch (const std::exception& error) {
    faults.add(error.what());
  }

  // An unset admin address gives no conflict either, so the else branch has to tell "none" from an
  // address that is apart.
  if (std::optional<std::string> conflict = adminAddressConflict(deployment.adminAddress, options.port)) {
    faults.add(*conflict);
  } else {
    writeLine(std::cout, deployment.adminAddress
                             ? "Admin listener: " + toText(*deployment.adminAddress) + " (not opened by the check)"
                             : std::string("Admin listener: none"));
  }

  if (deployment.accessLog.empty()) {
    writeLine(std::cout, "Access log: none");
    return;
  }
  try {
    AccessLog opened(deployment.accessLog, nullptr);  // opened as start-up opens it, then closed
    writeLine(std::cout, "Access log: " + deployment.accessLog);
  } catch (const std::exception& error) {
    faults.add(error.what());
  }
}

}  // namespace

std::optional<std::string> adminAddressConflict(const std::optional<ListenAddress>& adminAddress, int port) {
  // The unset case is tested first because the overlap test dereferences the optional.
  if (!adminAddress || !listenersOverlap(*adminAddress, {kListenAddress, port})) return std::nullopt;
  return "GATEWAY_ADMIN_ADDRESS " + toText(*adminAddress) + " would share port " + std::to_string(port) +
         " with the gateway's listener on " + kListenAddress;
}

std::optional<std::string> placeholderUrlWarning(const SupabaseConfig& supabase) {
  if (!isSupabaseConfigured(supabase) || supabase.url != kPlaceholderProjectUrl) return std::nullopt;
  return std::string("Warning: SUPABASE_URL is not set; the loads go to the placeholder ") + kPlaceholderProjectUrl +
         ", which names no project";
}

int checkConfiguration(const CommandLineSettings& options) {
  writeLine(std::cout, "Checking the configuration; nothing is listened on and Supabase is not called");
  Faults faults;
  checkTls(options, faults);
  checkBackends(options, faults);
  checkSupabase(readSupabaseConfig());
  try {
    // The settings are read before checkDeployment is entered: if that throws, none of its three
    // checks run and the whole group counts as one fault.
    checkDeployment(options, readDeploymentSettings(), faults);
  } catch (const std::exception& error) {
    faults.add(error.what());  // a malformed GATEWAY_ setting; the rest depends on them
  }
  if (faults.total() == 0) {
    writeLine(std::cout, "Configuration OK");
    return 0;
  }
  writeLine(std::cerr, "Configuration check failed: " + std::to_string(faults.total()) +
                           (faults.total() == 1 ? " fault" : " faults"));
  return 1;
}

}  // namespace zerith
