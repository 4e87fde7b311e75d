// The empty line that every SDK request whose token passed writes to standard
// output. Written one write per request, the lines of every loop queue for the
// one output file's lock in the kernel, and a loop that waits there holds up
// each connection it serves. So a loop owes its lines and writes them in one
// write: before the first byte of an answer leaves (writeOwedEmptyLines) and
// at the latest at the end of the loop's turn. A line therefore never trails
// the answer of its request. Off a loop, a line is written at once.
//
// Thread safety: the lines owed are counted per thread; call from the thread
// that serves the request.
#pragma once

namespace zerith {

void oweEmptyLine();
void writeOwedEmptyLines();

}  // namespace zerith
