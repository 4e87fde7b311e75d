// Runs Prometheus's own checker, `promtool check metrics`, over a metrics
// exposition, for tests of the metrics text. promtool comes from Debian's
// prometheus package (scripts/install-deps.sh installs it).
#pragma once

#include <optional>
#include <string>

#include "support/child_process.h"

namespace zerith::testing {

// The path of promtool on PATH, or nothing when it is not installed.
std::optional<std::string> findPromtool();

// The checker's status and what it printed for `exposition`; nothing when
// promtool is not installed.
std::optional<RunResult> checkWithPromtool(const std::string& exposition);

}  // namespace zerith::testing
