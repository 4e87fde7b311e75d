// The empty line that every SDK request whose token passed writes to standard
// output. Written one write per request, the lines of every loop queue for the
// one output file's lock in the kernel, and a loop that waits there holds up
// each connection it serves. So a loop owes its lines and writes them in one
// write at the end of its turn, or earlier when the answer of a request whose
// line is still owed is about to leave (writeEmptyLineOf): a line never trails
// the answer of its request. Off a loop, a line is written at once.
//
// Thread safety: the lines owed are counted per thread; call from the thread
// that serves the request.
#pragma once

#include <cstdint>

namespace zerith {

// Which line a request owes; 0 for one written already.
using EmptyLineTicket = std::uint64_t;

EmptyLineTicket oweEmptyLine();
// Writes every line this thread owes if the ticket's is among them.
void writeEmptyLineOf(EmptyLineTicket ticket);

}  // namespace zerith
