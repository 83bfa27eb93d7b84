// Child processes: started without a shell from a fixed argument list (posix_spawnp), with
// optional pipes, extra descriptors and environment changes; reaped by their owner.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

struct SpawnOptions {
    std::vector<std::string> argv;          // argv[0] is looked up on PATH when it has no "/"
    bool pipe_stdin = false;                // else /dev/null (or inherited, below)
    bool inherit_stdin = false;
    bool pipe_stdout = false;               // else inherited (or /dev/null, below)
    bool pipe_stderr = false;
    bool null_stdout = false;
    bool null_stderr = false;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    std::vector<int> input_fds;             // further child descriptors (3, 4, ...) fed through pipes
    // Descriptors of ours the child gets as they are: (ours, its number in the child), set up
    // after every other descriptor.
    std::vector<std::pair<int, int>> pass_fds;
    bool new_session = false;               // setsid in the child
};

struct ExitStatus {
    int code = -1;    // exit code, -1 when ended by a signal
    int signal = 0;   // the signal that ended it, 0 otherwise
    bool success() const { return code == 0; }
};

class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), stdin_(std::move(o.stdin_)), stdout_(std::move(o.stdout_)),
          stderr_(std::move(o.stderr_)), inputs_(std::move(o.inputs_)) {}
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd& stdout_fd() { return stdout_; }
    UniqueFd& stderr_fd() { return stderr_; }
    // The write end feeding the child's descriptor input_fds[i].
    UniqueFd& input_fd(size_t i) { return inputs_[i]; }

    // Blocks until the child ends and reaps it.
    ExitStatus wait();
    // Reaps the child if it has ended.
    std::optional<ExitStatus> try_wait();
    void kill(int sig);
    // Hands the child to a detached thread that reaps it whenever it ends.
    void detach();

private:
    friend Result<Child> spawn(const SpawnOptions&);
    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_;
    std::vector<UniqueFd> inputs_;
};

// Starts the child. A missing program fails with ENOENT's text (callers turn that into
// their own "not found" message).
Result<Child> spawn(const SpawnOptions& options);

// How much of a child's standard output and error (together) is read before it is ended: a
// child fed from outside (curl with a service's answer) must not fill the memory, and no real
// answer comes near this.
inline constexpr size_t kMaxChildOutput = size_t{256} << 20;

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool too_long = false;  // its output passed kMaxChildOutput: ended early, out and err cut short
};

// Runs a child to its end: writes `input` to its standard input (and each of `fd_inputs` to
// the matching input_fds), collects standard output and error, and kills it at the limit or
// once its output passes kMaxChildOutput.
// Blocking: call it from a blocking-pool job or a plain thread.
Result<RunOutput> run_to_end(SpawnOptions options, std::string_view input,
                             std::optional<std::chrono::milliseconds> limit,
                             const std::vector<std::string>& fd_inputs = {});

// Whether a spawn error says that the program was not found.
bool is_not_found(const ErrorChain& e);

// Marks every descriptor above 2 close-on-exec, so that what this process inherited from its
// own parent reaches none of its children.
void mark_inherited_fds_cloexec();

// Finds an executable on PATH (or checks a path with "/"); none when absent.
std::optional<std::string> find_program(const std::string& name);

}  // namespace qw
