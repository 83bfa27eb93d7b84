// The holder of the popup process: starts quillwing-popup on demand and feeds its standard
// input one JSON line per message.
#pragma once

namespace qw {

struct PopupHost {};

}  // namespace qw
