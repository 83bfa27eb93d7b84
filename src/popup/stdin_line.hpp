// What one line of the daemon's command stream means to the popup, without Qt: a command to
// run, a line to skip, or the end of the stream.
#pragma once

#include <string_view>

#include "json_util.hpp"

namespace qw::popup {

struct StdinLine {
    enum class Kind { Command, Skip, End };
    Kind kind = Kind::Skip;
    Json command;  // the parsed line, for Kind::Command
};

// Decodes one line as read, without its "\n" (a trailing "\r" is dropped). A line that is
// not valid UTF-8 ends the stream; a blank line, one that is not JSON (a NUL byte included)
// or one nested deeper than the socket allows is skipped.
StdinLine decode_stdin_line(std::string_view line);

}  // namespace qw::popup
