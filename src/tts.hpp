// Speech: speaks a text with spd-say, falling back to espeak-ng, on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"

namespace qw {

// Completes when the speech programs have exited; fails only when the job itself could not run.
Task<Status> speak_text(std::string text, std::string lang);

// The two-letter voice for a language code ("zh-CN" → "zh"; "en" for anything unknown).
std::string voice_for(std::string_view lang);

// Runs spd-say, then espeak-ng when spd-say is missing or fails; blocks until they end.
void speak_blocking(const std::string& text, const std::string& voice);

}  // namespace qw
