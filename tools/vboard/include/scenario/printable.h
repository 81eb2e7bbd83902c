// Text from a file or a command line as messages show it. A scenario line
// may carry anything (an escape sequence that clears the screen, a NUL, bytes
// that are not UTF-8), and a message that echoes it raw lets the file drive
// the user's terminal; so every echoed word goes through here.
#pragma once

#include <string>
#include <string_view>

namespace scenario {

// `text` with control characters (C0, DEL, C1), NUL and bytes that are not
// UTF-8 written as \xNN; printable text, UTF-8 included, stays as it is.
std::string printable(std::string_view text);

// A word as messages quote it: printable, in single quotes, and a long one
// cut short ("'abc...' (900 characters)") so a line of garbage gives a
// message one can read.
std::string quoted(std::string_view text);

} // namespace scenario
