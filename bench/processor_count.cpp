// Preloaded into the gateway by `PROCESSORS=N bench/proxy/run.sh`: the
// processor count that the C library reports becomes the number of processors
// the process may run on, so that a gateway pinned to N processors of a larger
// machine sizes its worker pool (std::thread::hardware_concurrency) and its
// load probe (sysconf) as it would on an N-processor machine. Nothing else
// changes.
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

namespace {

int allowedProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return CPU_COUNT(&allowed);
}

}  // namespace

extern "C" {

int get_nprocs() { return allowedProcessors(); }

int get_nprocs_conf() { return allowedProcessors(); }

long sysconf(int name) {
  if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return allowedProcessors();
  using Sysconf = long (*)(int);
  static const auto next = reinterpret_cast<Sysconf>(dlsym(RTLD_NEXT, "sysconf"));
  return next != nullptr ? next(name) : -1;
}

}  // extern "C"
