/*
 * Runs a private PostgreSQL cluster by driving its command-line programs as child processes, each
 * given a 60-second limit. Construction prepares the folder, runs initdb, appends settings and
 * starts the server, in that order; stopping and removal are shared by the destructor and a failed
 * construction. SQL goes through a new psql process per call over the socket in that folder, so
 * session settings such as a role do not carry over to the next call.
 */
#include "support/postgres_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"
#include "support/test_certificates.h"

namespace zerith::testing {

namespace {

constexpr char kPostgresBin[] = "/usr/lib/postgresql/15/bin";
constexpr char kRunuser[] = "/usr/sbin/runuser";
constexpr char kServerUser[] = "nobody";  // initdb and postgres refuse to run as root
constexpr char kSuperuser[] = "postgres";
constexpr auto kCommandTimeout = std::chrono::seconds(60);

std::string tool(const char* name) { return std::string(kPostgresBin) + "/" + name; }

// Runs a PostgreSQL server program as the unprivileged server user (or as
// ourselves when we are not root).
RunResult runAsServerUser(const std::string& program, const std::vector<std::string>& args) {
  if (geteuid() != 0) return runToCompletion(program, args, {}, kCommandTimeout);
  // The "--" ends runuser's own options, so flags such as -D reach the wrapped program.
  std::vector<std::string> wrapped{"-u", kServerUser, "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return runToCompletion(kRunuser, wrapped, {}, kCommandTimeout);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a start that fails before writing a
  // log still gets its error message.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult runPsql(const std::string& socketDirectory, std::vector<std::string> args) {
  // ON_ERROR_STOP makes psql stop at the first failing statement with a non-zero status, which
  // query() and loadFile() rely on; without it a script run with -f could fail midway and still
  // report success. Verbose errors include the SQLSTATE, and -X keeps a personal psqlrc from
  // changing the output.
  std::vector<std::string> common{
      "-X", "-q",       "-A", "-t",      "-v", "ON_ERROR_STOP=1", "-v", "VERBOSITY=verbose", "-h", socketDirectory,
      "-U", kSuperuser, "-d", "postgres"};
  common.insert(common.end(), args.begin(), args.end());
  return runToCompletion(tool("psql"), common, {{"PGCONNECT_TIMEOUT", "10"}}, kCommandTimeout);
}

}  // namespace

PostgresServer::PostgresServer() : directory_(makeTempDirectory()), dataDirectory_(directory_ + "/data") {
  // A constructor that throws gets no destructor call: stop what was started here.
  try {
    initialiseAndStart();
  } catch (...) {
    stopAndRemove();
    throw;
  }
}

void PostgresServer::initialiseAndStart() {
  if (geteuid() == 0) {
    const passwd* user = getpwnam(kServerUser);
    // initdb creates the data directory inside this folder as the server user, so that user must
    // own the folder first.
    if (user == nullptr || chown(directory_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + directory_ + " to " + kServerUser);
    }
  }
  RunResult init = runAsServerUser(tool("initdb"), {"-D", dataDirectory_, "-U", kSuperuser, "--auth=trust", "--no-sync",
                                                    "--encoding=UTF8", "--locale=C"});
  if (init.status != 0) throw std::runtime_error("initdb failed: " + init.output + init.errorOutput);

  // No TCP at all: the socket lives in our own folder.
  std::ofstream(dataDirectory_ + "/postgresql.conf", std::ios::app)
      << "listen_addresses = ''\n"
      << "unix_socket_directories = '" << directory_ << "'\n"
      << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";

  const std::string log = directory_ + "/server.log";
  // With -w, pg_ctl returns only once the server is ready or 30 seconds have passed, so queries
  // can follow the constructor directly. That limit lies below the 60 seconds for the command,
  // which leaves pg_ctl time to report a failure itself.
  RunResult start = runAsServerUser(tool("pg_ctl"), {"-D", dataDirectory_, "-l", log, "-w", "-t", "30", "start"});
  started_ = true;  // even a failed start may leave a server to stop
  if (start.status != 0) {
    // The log is read now because the constructor's catch block deletes the folder that holds it.
    std::string details = start.output + start.errorOutput + readFile(log);
    throw std::runtime_error("pg_ctl start failed: " + details);
  }
}

PostgresServer::~PostgresServer() { stopAndRemove(); }

void PostgresServer::stopAndRemove() {
  if (started_) {
    // Fast mode disconnects remaining clients instead of waiting for them to leave.
    RunResult stop = runAsServerUser(tool("pg_ctl"), {"-D", dataDirectory_, "-m", "fast", "-w", "-t", "30", "stop"});
    if (stop.status != 0) {
      // The first line of postmaster.pid is the server's process id.
      std::ifstream pidFile(dataDirectory_ + "/postmaster.pid");
      pid_t pid = 0;
      // The check for a positive id matters: kill() with 0 would signal the test's own process
      // group. A missing or unreadable pid file leaves pid at 0.
      if (pidFile >> pid && pid > 0) kill(pid, SIGKILL);
    }
  }
  std::error_code ignored;
  // The overload with an error code reports failures without throwing, as this also runs in the
  // destructor and while another exception is being handled.
  std::filesystem::remove_all(directory_, ignored);
}

PsqlResult PostgresServer::query(const std::string& sql, const std::string& role) const {
  std::vector<std::string> args;
  // Both -c commands run in one psql session, so the role applies to the SQL that follows. If
  // setting it fails, psql stops and the SQL does not run as the superuser.
  if (!role.empty()) args.insert(args.end(), {"-c", "set role \"" + role + "\""});
  args.insert(args.end(), {"-c", sql});
  RunResult run = runPsql(directory_, args);
  return PsqlResult{run.status == 0, run.output, run.errorOutput};
}

std::string PostgresServer::execute(const std::string& sql) const {
  PsqlResult result = query(sql);
  if (!result.ok) throw std::runtime_error("psql failed: " + result.errorOutput + "\nSQL: " + sql);
  return result.output;
}

void PostgresServer::loadFile(const std::string& path) const {
  RunResult run = runPsql(directory_, {"-f", path});
  if (run.status != 0) throw std::runtime_error("loading " + path + " failed: " + run.errorOutput);
}

void loadGatewayMigrations(const PostgresServer& server) {
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZERITH_SOURCE_DIR) + "/supabase/migrations")) {
    if (entry.path().extension() == ".sql") files.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order. Names are compared as text, so "10_b.sql" would come
  // before "9_a.sql".
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no migrations found");
  for (const std::string& file : files) server.loadFile(file);
}

}  // namespace zerith::testing
