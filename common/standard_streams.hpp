#pragma once
// A program started with standard input, output or error closed would hand that number to the
// next file it opens, and then read its commands from that file or write its reports into it.

namespace pallorin {

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is not open. Call it first in
// main, before anything opens a file or starts a thread.
void open_missing_standard_streams();

}  // namespace pallorin
