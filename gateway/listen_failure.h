// Why a listener could not open on an address, for the line that reports it:
// the address is bound and listened on once more, with the option the
// listeners set (SO_REUSEADDR), and the system's reason is taken from that
// attempt. The socket is closed again at once. Safe from any thread.
#pragma once

#include <string>

#include "common/listen_address.h"

namespace zerith {

// The system's reason ("Address already in use", "Cannot assign requested
// address", "Permission denied"), or a note that the address opened this time.
std::string listenFailureReason(const ListenAddress& address);

}  // namespace zerith
