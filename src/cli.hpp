// The command-line front end of `quillwing`: decides whether this process prints, hands an
// action word to a running daemon, becomes the terminal UI, or becomes the daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action.hpp"
#include "config.hpp"
#include "error.hpp"

namespace qw {

inline constexpr std::string_view kVersionText = "quillwing 0.1.0";

std::optional<Action> parse_action(std::string_view word);
std::string action_debug_text(const Action& action);
std::string usage_text();
void print_usage();

// Hands an action word to a running daemon of this user (and prints the confirmation); false
// when none took it.
bool send_action_word(const std::string& word);

// The start shared by the command line and the daemon's program: logging, the configuration
// (the defaults when it cannot be loaded) and the interface language.
Config start_process();

// The program's exit status for the result of its main logic: 1 after printing a failure's
// report on standard error.
int exit_status(const Status& result);

// The whole front end; `args` are the process arguments without the program name.
Status cli_main(const std::vector<std::string>& args);

}  // namespace qw
