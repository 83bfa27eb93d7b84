/*
 * Starts child processes through posix_spawnp with pipes, /dev/null redirections, fed extra
 * descriptors and an edited environment. Child owns each process and reaps it when waited on or
 * detached, or kills and reaps it on destruction. spawn builds the file actions and attributes
 * from SpawnOptions and leaves the parent pipe ends in the Child. run_to_end adds a poll loop that
 * feeds inputs and gathers output under a time and size limit.
 */
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qw {

namespace {

// A status that is neither an exit nor a signal keeps the defaults: code -1 and signal 0.
ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Both ends are close-on-exec, so neither leaks into other children. spawn's dup2 gives the
    // child its own end without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Example: with LANG=C inherited and env_set {LANG, en}, the inherited entry is dropped and
// LANG=en is appended at the end. A name in both env_unset and env_set ends up set.
std::vector<std::string> build_env(const SpawnOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : o.env_unset) drop = drop || name == u;
        for (const auto& s : o.env_set) drop = drop || name == s.first;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& [k, v] : o.env_set) env.push_back(k + "=" + v);
    return env;
}

constexpr std::string_view kNotFound = "(os error 2)";

}  // namespace

bool is_not_found(const ErrorChain& e) {
    for (const auto& m : e.messages())
        if (m.size() >= kNotFound.size() && m.compare(m.size() - kNotFound.size(), kNotFound.size(), kNotFound) == 0)
            return true;
    return false;
}

std::optional<std::string> find_program(const std::string& name) {
    auto executable = [](const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    // A name containing a slash is checked as given, whether relative or absolute, and is never
    // searched on PATH.
    if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty PATH element stands for the current directory. For example, PATH
        // "/bin::/usr/bin" tries /bin/x, then ./x, then /usr/bin/x.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (executable(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        pid_ = std::exchange(o.pid_, -1);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
        inputs_ = std::move(o.inputs_);
    }
    return *this;
}

Child::~Child() {
    stdin_.reset();
    inputs_.clear();
    if (pid_ > 0) {
        // The owner never waited: the child must not outlive its handle as a zombie.
        ::kill(pid_, SIGKILL);
        int st;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

ExitStatus Child::wait() {
    // With no child (never spawned, already reaped, moved from or detached), the result is the
    // default status with code -1.
    if (pid_ <= 0) return {};
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0) {
        // Any error other than EINTR, such as there being no such child, forgets the pid and
        // returns the default status.
        if (errno != EINTR) {
            pid_ = -1;
            return {};
        }
    }
    pid_ = -1;
    return decode_status(st);
}

std::optional<ExitStatus> Child::try_wait() {
    if (pid_ <= 0) return ExitStatus{};
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    return r < 0 ? ExitStatus{} : decode_status(st);
}

void Child::kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Child::detach() {
    // The pid is cleared first, so the destructor neither kills nor waits on the detached child.
    pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return;
    try {
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child becomes a zombie until the daemon exits.
    }
}

Result<Child> spawn(const SpawnOptions& o) {
    if (o.argv.empty()) return fail(os_error(EINVAL));
    Child child;
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(fa);
            posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    // Parent-side ends stay close-on-exec; the child ends are dup2'ed onto 0/1/2/3.., which
    // clears that flag for the child only.
    std::vector<UniqueFd> child_ends;
    auto attach = [&](int child_fd, bool child_reads, UniqueFd& parent_end) -> Status {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        // A child that reads gets the pipe's read end and the parent keeps the write end. For
        // stdout and stderr it is the other way round.
        UniqueFd& mine = child_reads ? p->read : p->write;
        parent_end = std::move(child_reads ? p->write : p->read);
        posix_spawn_file_actions_adddup2(&fa, mine.get(), child_fd);
        // child_ends keeps each child-side end alive until posix_spawnp has performed its dup2.
        // The ends go with child_ends when spawn returns.
        child_ends.push_back(std::move(mine));
        return {};
    };
    // For stdin, pipe_stdin wins, then inherit_stdin, otherwise /dev/null. For stdout and stderr,
    // a pipe wins, then /dev/null, otherwise the descriptor is inherited.
    if (o.pipe_stdin) {
        if (auto r = attach(0, true, child.stdin_); !r) return fail(r.error());
    } else if (!o.inherit_stdin) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (o.pipe_stdout) {
        if (auto r = attach(1, false, child.stdout_); !r) return fail(r.error());
    } else if (o.null_stdout) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (o.pipe_stderr) {
        if (auto r = attach(2, false, child.stderr_); !r) return fail(r.error());
    } else if (o.null_stderr) {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // inputs_ is sized first so that each parent end lands at the same index as its input_fds
    // entry, which is the index input_fd(i) reads.
    child.inputs_.resize(o.input_fds.size());
    for (size_t i = 0; i < o.input_fds.size(); ++i)
        if (auto r = attach(o.input_fds[i], true, child.inputs_[i]); !r) return fail(r.error());
    // dup2 onto the same number clears close-on-exec too (glibc 2.29 and later).
    for (const auto& [mine, theirs] : o.pass_fds) posix_spawn_file_actions_adddup2(&fa, mine, theirs);

    // The daemon ignores SIGPIPE; its children get the default back.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (o.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env = build_env(o);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv and the environment are copied into owned strings because posix_spawnp takes non-const
    // char pointers. Both pointer arrays end in nullptr.
    std::vector<std::string> args = o.argv;
    std::vector<char*> argvp;
    for (auto& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);

    pid_t pid;
    int rc = ::posix_spawnp(&pid, argvp[0], &fa, &attr, argvp.data(), envp.data());
    // posix_spawnp returns its error number instead of setting errno, so rc itself goes to
    // os_error.
    if (rc != 0) return fail(os_error(rc));
    child.pid_ = pid;
    return child;
}

namespace {

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Result<RunOutput> run_to_end(SpawnOptions options, std::string_view input,
                             std::optional<std::chrono::milliseconds> limit,
                             const std::vector<std::string>& fd_inputs) {
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto child = spawn(options);
    if (!child) return fail(std::move(child).error());

    struct Source {
        UniqueFd* fd;
        std::string_view data;
    };
    // Writers pair stdin with `input`, then each fd_inputs entry with the matching input_fds pipe,
    // up to the shorter of the two lists.
    std::vector<Source> writers{{&child->stdin_fd(), input}};
    for (size_t i = 0; i < fd_inputs.size() && i < options.input_fds.size(); ++i)
        writers.push_back({&child->input_fd(i), fd_inputs[i]});
    // Non-blocking ends let one loop alternate between writing and reading, so a full pipe never
    // stalls it. Empty data closes its end at once, giving the child end of input immediately.
    for (auto& w : writers) {
        set_nonblock(w.fd->get());
        if (w.data.empty()) w.fd->reset();
    }
    set_nonblock(child->stdout_fd().get());
    set_nonblock(child->stderr_fd().get());

    RunOutput out;
    const bool limited = limit.has_value();
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    char buf[65536];
    while (child->stdout_fd() || child->stderr_fd() ||
           std::any_of(writers.begin(), writers.end(), [](const Source& s) { return bool(*s.fd); })) {
        // The poll set is rebuilt each pass from the ends still open: writers first, then stdout,
        // then stderr. The index i below walks that same order.
        std::vector<pollfd> fds;
        std::vector<std::pair<UniqueFd*, std::string*>> readers;
        std::vector<Source*> active_writers;
        for (auto& w : writers)
            if (*w.fd) {
                fds.push_back({w.fd->get(), POLLOUT, 0});
                active_writers.push_back(&w);
            }
        if (child->stdout_fd()) {
            fds.push_back({child->stdout_fd().get(), POLLIN, 0});
            readers.emplace_back(&child->stdout_fd(), &out.out);
        }
        if (child->stderr_fd()) {
            fds.push_back({child->stderr_fd().get(), POLLIN, 0});
            readers.emplace_back(&child->stderr_fd(), &out.err);
        }
        int timeout = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                out.timed_out = true;
                break;
            }
            // The remaining time is capped at 2^30 ms so that it fits poll's int timeout. Without
            // a limit, timeout stays -1 and poll waits indefinitely.
            timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            return fail(os_error(e));
        }
        if (n == 0) continue;
        size_t i = 0;
        for (Source* w : active_writers) {
            const pollfd& p = fds[i++];
            // A hang-up or error on a write end means the child closed its side, so the rest of
            // that input is dropped.
            if (p.revents & (POLLERR | POLLHUP)) {
                w->fd->reset();
            } else if (p.revents & POLLOUT) {
                ssize_t k = ::write(w->fd->get(), w->data.data(), w->data.size());
                if (k > 0) w->data.remove_prefix(static_cast<size_t>(k));
                else if (k < 0 && errno != EAGAIN && errno != EINTR) w->fd->reset();
                if (w->data.empty()) w->fd->reset();
            }
        }
        for (auto& [fd, sink] : readers) {
            const pollfd& p = fds[i++];
            // POLLHUP and POLLERR also lead to a read, so the final read of 0 or an error closes
            // the end.
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t k = ::read(fd->get(), buf, sizeof buf);
            // The limit is checked before appending. With 100 bytes left below kMaxChildOutput and
            // a 65536-byte read, that chunk is discarded and the run ends.
            if (k > 0 && out.out.size() + out.err.size() + static_cast<size_t>(k) > kMaxChildOutput) {
                out.too_long = true;
                break;
            }
            if (k > 0) sink->append(buf, static_cast<size_t>(k));
            else if (k == 0 || (errno != EAGAIN && errno != EINTR)) fd->reset();
        }
        if (out.too_long) break;
    }
    // Only a timeout or too much output kills the child. Otherwise the loop ended because every
    // pipe closed, and wait blocks until the child exits.
    if (out.timed_out || out.too_long) child->kill(SIGKILL);
    out.status = child->wait();
    return out;
}

void mark_inherited_fds_cloexec() {
    // This flags every descriptor from 3 upwards in one call where close_range accepts
    // CLOSE_RANGE_CLOEXEC.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one by one, from the list of open descriptors.
    std::vector<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            // The entries "." and ".." parse as 0 and fail the fd > 2 test. The directory's own
            // descriptor is skipped because it is closed right after.
            if (fd > 2 && fd != ::dirfd(d)) fds.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace qw
