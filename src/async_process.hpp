// Waiting for child processes on the runtime without holding any thread: the child's pidfd
// and its output pipes are watched by the runtime's reactor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "error.hpp"
#include "process.hpp"
#include "runtime.hpp"

namespace qw {

// Waits for the child to end and reaps it. None when `limit` ran out first; the child is then
// left running and still owned by `child`.
Task<Result<std::optional<ExitStatus>>> wait_child(Child& child, std::optional<std::chrono::milliseconds> limit);

struct CapturedRun {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Starts the program with its standard output and error captured and waits for its end, with
// no time limit. Fails when it cannot be started or waited for.
Task<Result<CapturedRun>> run_captured(SpawnOptions options);

}  // namespace qw
