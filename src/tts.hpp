// Speech: speaks a text with spd-say, falling back to espeak-ng, on the blocking pool.
#pragma once

#include <string>

#include "error.hpp"
#include "runtime.hpp"

namespace qw {

// Completes when the speech programs have exited; fails only when the job itself could not run.
Task<Status> speak_text(std::string text, std::string lang);

}  // namespace qw
