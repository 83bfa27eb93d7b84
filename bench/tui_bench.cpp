// Timed client for the terminal UI under a pseudo-terminal that this program drives, against
// a stand-in for the daemon's socket (so that the time a reply is written is known here):
// start to first frame, keypress to the frame's last byte (p50/p99 over 1,000 keys), bytes
// written for a one-character edit, daemon reply to its frame, and resident memory; then the
// same keys while a large result is shown (1 KB to 10 MB) and after a 1 MB single-line paste
// into the input, with the processor time per key, and the memory once the large text is gone
// (also after a 10 MB paste of lines deleted line by line with the input's keys).
// Memory is the running program's own VmRSS from /proc, a large result being replaced by a short
// one as a user's next translation replaces it. Run a Release build:
// `build/release/bench/tui_bench [path/to/quillwing-tui]`.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "short_mode.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const int kStarts = qwbench::short_mode() ? 2 : 20;
const int kKeys = qwbench::short_mode() ? 10 : 1000;
const int kReplies = qwbench::short_mode() ? 5 : 200;
// Keys timed with each large text: at least this many, then more while the budget lasts.
const int kLeastKeys = qwbench::short_mode() ? 2 : 6;
const auto kKeyBudget = qwbench::short_mode() ? 0s : 30s;
// The memory a user's program should come back to once a large result is replaced.
constexpr double kMemoryTargetMiB = 8.0;
constexpr auto kQuiet = 15ms;  // no more output for this long: the frame is complete

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tui_bench: %s\n", what.c_str());
    std::exit(1);
}

// Stands in for the daemon: answers every request line at once, a state request with a status
// that changes each time, and keeps the time of its last answer.
class StandInDaemon {
public:
    explicit StandInDaemon(const fs::path& path) {
        fd_ = qw::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 8) != 0)
            die("cannot listen on " + path.string());
        thread_ = std::thread([this] { serve(); });
        thread_.detach();
    }
    Clock::time_point last_answer() const { return Clock::time_point(Clock::duration(answered_.load())); }
    int answers() const { return count_.load(); }
    // The text of every later translate reply (plain text: no quotes, backslashes or controls
    // other than "\n"); its provider is "R" and the reply's number, so that its status line
    // differs from the one before.
    void set_result(const std::string& text) {
        std::string escaped;
        escaped.reserve(text.size() + text.size() / 64);
        for (char c : text) {
            if (c == '\n') escaped += "\\n";
            else escaped += c;
        }
        std::lock_guard lock(mutex_);
        result_ = std::move(escaped);
    }

private:
    void serve() {
        for (;;) {
            int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread([this, c] { connection(c); }).detach();
        }
    }
    void connection(int c) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                int k = count_ + 1;
                std::string reply;
                if (line.find("\"cmd\":\"state\"") != std::string::npos) {
                    reply = "{\"data\":{\"launch_mode\":\"window\",\"provider_summary\":\"bench\","
                            "\"source_lang\":\"en\",\"status\":\"S" + std::to_string(k) +
                            "\",\"target_lang\":\"de\"},\"id\":1,\"ok\":true}\n";
                } else if (line.find("\"cmd\":\"translate\"") != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    reply = "{\"data\":{\"provider\":\"R" + std::to_string(k) + "\",\"text\":\"" + result_ +
                            "\"},\"id\":1,\"ok\":true}\n";
                } else {
                    reply = "{\"data\":{},\"id\":1,\"ok\":true}\n";
                }
                answered_ = Clock::now().time_since_epoch().count();
                count_ = k;
                for (size_t sent = 0; sent < reply.size();) {
                    ssize_t w = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    sent += static_cast<size_t>(w);
                }
            }
        }
        ::close(c);
    }
    qw::UniqueFd fd_;
    std::thread thread_;
    std::atomic<Clock::rep> answered_{0};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::string result_ = "ok";
};

// The terminal UI on a fresh pseudo-terminal of 80x24 as its controlling terminal.
class Tui {
public:
    Tui(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        winsize ws{24, 80, 0, 0};
        int master = -1, slave = -1;
        char name[256];
        if (::openpty(&master, &slave, name, nullptr, &ws) != 0) die("openpty failed");
        master_ = qw::UniqueFd(master);
        ::close(slave);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        // Large pastes are written in pieces, reading the program's output in between.
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Opened after the new session: the terminal becomes the child's controlling one.
        posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        posix_spawn_file_actions_adddup2(&fa, 0, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        started_ = Clock::now();
        if (::posix_spawn(&pid_, program.c_str(), &fa, &attr, av.data(), ev.data()) != 0) die("cannot start " + program);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    ~Tui() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Waits for the program to end by itself; the processor time it used in all.
    double cpu_ms() {
        int status = 0;
        rusage ru{};
        if (::wait4(pid_, &status, 0, &ru) != pid_) die("wait4 failed");
        pid_ = -1;
        auto tv_ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
        return tv_ms(ru.ru_utime) + tv_ms(ru.ru_stime);
    }

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) die("write failed");
            pollfd p{master_.get(), POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 10000) <= 0) die("the program reads no input");
            if (p.revents & POLLIN) read_some(0);
        }
    }
    // Processor time the running program has used so far.
    double cpu_now_ms() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t p = stat.rfind(')');
        if (p == std::string::npos) die("cannot read the program's processor time");
        // Fields after the name: state is the 3rd field, utime the 14th and stime the 15th.
        std::vector<std::string> f;
        size_t i = p + 2;
        while (i < stat.size() && f.size() < 13) {
            size_t sp = stat.find(' ', i);
            f.push_back(stat.substr(i, sp - i));
            i = sp + 1;
        }
        if (f.size() < 13) die("cannot read the program's processor time");
        double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1000.0 / ticks;
    }
    // Reads until `done` holds for everything read since the last call; returns the time of
    // the read that made it hold.
    Clock::time_point read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) {
        auto end = Clock::now() + limit;
        for (;;) {
            if (done(out_)) return last_read_;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) die("no expected output; got: " + out_.substr(0, 300));
            read_some(static_cast<int>(left.count()));
        }
    }
    // Waits up to `first_ms` for output, then reads until nothing more comes for kQuiet;
    // returns the time of the last read (none when nothing came).
    std::optional<Clock::time_point> read_frame(int first_ms = 5000) {
        if (!read_some(first_ms)) return std::nullopt;
        std::optional<Clock::time_point> last = last_read_;
        while (read_some(static_cast<int>(kQuiet.count()))) last = last_read_;
        return last;
    }
    // Reads the rest of a frame whose beginning was awaited: until nothing comes for kQuiet.
    void settle() {
        while (read_some(static_cast<int>(kQuiet.count()))) {
        }
    }
    std::string take() { return std::exchange(out_, {}); }

private:
    bool read_some(int timeout_ms) {
        pollfd p{master_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n <= 0) return false;  // EAGAIN after a spurious wake-up counts as nothing
        last_read_ = Clock::now();
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    qw::UniqueFd master_;
    pid_t pid_ = -1;
    Clock::time_point started_, last_read_;
    std::string out_;
};

// Plain text of about `bytes` bytes: words and Chinese phrases separated by blanks, in lines
// of about `line_bytes` (none: one line); `blanks` false leaves the blanks out.
std::string sample_text(size_t bytes, size_t line_bytes, bool blanks = true) {
    static const char* const kWords[] = {"The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog,",
                                         "这是一个较长的翻译结果，", "用来", "测试自动换行。", "and", "then",
                                         "some", "more", "words", "follow."};
    std::string t;
    t.reserve(bytes + 64);
    size_t line_start = 0;
    for (size_t i = 0; t.size() < bytes; ++i) {
        if (line_bytes && t.size() - line_start >= line_bytes) {
            t += '\n';
            line_start = t.size();
        } else if (blanks && t.size() > line_start) {
            t += ' ';
        }
        t += kWords[i % std::size(kWords)];
    }
    return t;
}

std::string size_name(size_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes >> 10) + " KB";
}

// Keys that each change one cell of the input, alternating a character and Backspace: the
// time from each key to its frame's last byte, at most `most` keys or until `budget` is used
// (at least `least` keys). Returns the times and the processor time per key.
struct KeyTimes {
    std::vector<double> ms;
    double cpu_per_key = 0;
};

KeyTimes time_keys(Tui& tui, int most, int least, Clock::duration budget) {
    KeyTimes r;
    auto end = Clock::now() + budget;
    double cpu0 = tui.cpu_now_ms();
    for (int i = 0; i < most && (i < least || Clock::now() < end); ++i) {
        auto sent = Clock::now();
        tui.send(i % 2 == 0 ? "a" : "\x7f");
        auto last = tui.read_frame(120000);
        if (!last) die("no frame after a key");
        r.ms.push_back(ms(*last - sent));
        tui.take();
    }
    // The last key's frame is read; its processor time is counted.
    r.cpu_per_key = (tui.cpu_now_ms() - cpu0) / static_cast<double>(r.ms.size());
    return r;
}

// Sends `keys` and waits until the output holds `mark` (up to two minutes), then for the
// frame's end; the time from the keys to the mark's read.
double until_shown(Tui& tui, std::string_view keys, const std::string& mark) {
    auto sent = Clock::now();
    tui.send(keys);
    auto at = tui.read_until([&](const std::string& s) { return s.find(mark) != std::string::npos; }, 120s);
    tui.read_frame(0);
    tui.take();
    return ms(at - sent);
}

// The stand-in's state reply has been drawn (its provider summary is "bench").
bool shows_state(const std::string& out) { return out.find("bench") != std::string::npos; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : std::string(QW_BIN_DIR) + "/quillwing-tui";
    char tmpl[] = "/tmp/qw-tui-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    fs::path dir = tmpl;
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "config");
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                 "XDG_CONFIG_HOME=" + (dir / "config").string(), "HOME=" + dir.string(),
                                 "LANGUAGE=en", "LC_ALL=C.UTF-8", "TERM=xterm-256color"};
    StandInDaemon daemon(dir / "run" / "quillwing.sock");

    // Start to the first frame's last byte (the first frame ends by hiding the cursor).
    std::vector<double> starts, start_cpu;
    for (int i = 0; i < kStarts; ++i) {
        Tui tui(program, {}, env);
        auto done = tui.read_until([](const std::string& s) { return s.find("\x1b[?25l") != std::string::npos; });
        starts.push_back(ms(done - tui.started()));
        tui.read_until(shows_state);  // the state reply's frame
        tui.settle();
        tui.send("\x11");      // Ctrl+Q
        start_cpu.push_back(tui.cpu_ms());
    }

    Tui tui(program, {"--settings"}, env);
    tui.read_until(shows_state);
    tui.settle();
    tui.take();
    const long fresh_kib = status_kib(tui.pid(), "VmRSS:");

    // A reply to its frame: `r` asks for the state again, whose new status is the only change.
    std::vector<double> replies;
    for (int i = 0; i < kReplies; ++i) {
        int before = daemon.answers();
        tui.send("r");
        auto last = tui.read_frame();
        if (!last || daemon.answers() == before)
            die("no frame after a reply (answers " + std::to_string(daemon.answers()) + ", output " + tui.take() + ")");
        replies.push_back(ms(*last - daemon.last_answer()));
        tui.take();
    }

    // Keys on the translate page: a character, then Backspace, each one frame, after a first
    // character (so that the placeholder is not what changes).
    tui.send("\x1bOQ");  // F2
    tui.read_frame();
    tui.send("x");
    tui.read_frame();
    tui.take();
    std::vector<double> keys;
    std::vector<size_t> char_bytes, backspace_bytes;
    std::string typed_frame;
    for (int i = 0; i < kKeys; ++i) {
        bool typing = i % 2 == 0;
        auto sent = Clock::now();
        tui.send(typing ? "a" : "\x7f");
        auto last = tui.read_frame();
        if (!last) die("no frame after a key");
        keys.push_back(ms(*last - sent));
        std::string frame = tui.take();
        if (typing) typed_frame = frame;
        (typing ? char_bytes : backspace_bytes).push_back(frame.size());
    }
    long rss = status_kib(tui.pid(), "VmRSS:");
    long hwm = status_kib(tui.pid(), "VmHWM:");

    std::sort(char_bytes.begin(), char_bytes.end());
    std::sort(backspace_bytes.begin(), backspace_bytes.end());
    std::printf("start -> first frame:        median %.2f ms, p90 %.2f ms (%d starts)\n", percentile(starts, 0.5),
                percentile(starts, 0.9), kStarts);
    std::printf("  processor time of a whole run (start, two frames, quit): median %.2f ms\n",
                percentile(start_cpu, 0.5));
    std::printf("keypress -> frame written:   p50 %.3f ms, p99 %.3f ms (%d keys)\n", percentile(keys, 0.5),
                percentile(keys, 0.99), kKeys);
    std::printf("daemon reply -> frame:       p50 %.3f ms, p99 %.3f ms (%d replies)\n", percentile(replies, 0.5),
                percentile(replies, 0.99), kReplies);
    std::printf("bytes for a one-character edit: typed %zu (max %zu), erased %zu (max %zu)\n",
                char_bytes[char_bytes.size() / 2], char_bytes.back(), backspace_bytes[backspace_bytes.size() / 2],
                backspace_bytes.back());
    std::string shown;
    for (char c : typed_frame) shown += c == '\x1b' ? std::string("\\e") : std::string(1, c);
    std::printf("  typed frame: %s\n", shown.c_str());
    std::printf("resident memory:             %.2f MiB now, %.2f MiB peak\n", static_cast<double>(rss) / 1024.0,
                static_cast<double>(hwm) / 1024.0);

    // The translate page showing a result of each size: Enter translates the input ("x"), the
    // stand-in answers with the result, then keys edit the input while the result is shown.
    // Between the sizes a small result replaces the large one, and the memory is read.
    std::printf("\nlarge texts (keypress -> frame over a character and Backspace in turn):\n");
    std::printf("  resident memory before any large text: %.2f MiB\n", mib(status_kib(tui.pid(), "VmRSS:")));
    auto translate = [&](const std::string& text) {
        daemon.set_result(text);
        std::string mark = "R" + std::to_string(daemon.answers() + 1) + " \xc2\xb7 Done";
        return until_shown(tui, "\r", mark);
    };
    struct Shape {
        size_t bytes;
        size_t line_bytes;  // 0: one line
    };
    double worst_after_10mb = 0;
    std::vector<Shape> shapes = {Shape{1 << 10, 600}, Shape{100 << 10, 600}, Shape{1 << 20, 600},
                                 Shape{1 << 20, 0},   Shape{10 << 20, 600},  Shape{10 << 20, 0}};
    // Short mode: a small result, a long line and the 10 MB whose memory is to come back.
    if (qwbench::short_mode()) shapes = {Shape{1 << 10, 600}, Shape{1 << 20, 0}, Shape{10 << 20, 600}};
    for (Shape shape : shapes) {
        double shown = translate(sample_text(shape.bytes, shape.line_bytes));
        KeyTimes k = time_keys(tui, 400, kLeastKeys, kKeyBudget);
        std::string name = size_name(shape.bytes) + (shape.line_bytes ? "" : " in one line");
        std::printf("  result %-16s shown %8.1f ms after Enter; keypress -> frame p50 %8.3f ms, p99 %8.3f ms, "
                    "%.3f ms processor time per key (%zu keys); memory %.2f MiB\n",
                    name.c_str(), shown, percentile(k.ms, 0.5), percentile(k.ms, 0.99), k.cpu_per_key, k.ms.size(),
                    mib(status_kib(tui.pid(), "VmRSS:")));
        if (shape.bytes >= (1u << 20)) {
            // A short result, as the next translation of a word gives: short enough to be kept
            // inside the string itself, which an assignment copies into the old large buffer.
            translate("ok");
            time_keys(tui, 4, 4, 0s);
            double after = mib(status_kib(tui.pid(), "VmRSS:"));
            if (shape.bytes >= (10u << 20)) worst_after_10mb = std::max(worst_after_10mb, after);
            std::printf("    after it is replaced by a short result: memory %.2f MiB\n", after);
        }
    }
    long hwm_at_quit = status_kib(tui.pid(), "VmHWM:");
    auto quit = Clock::now();
    tui.send("\x11");  // Ctrl+Q
    tui.cpu_ms();
    std::printf("  quit after the large results: %.1f ms; peak memory %.2f MiB\n", ms(Clock::now() - quit), mib(hwm_at_quit));
    std::printf("  memory of the running program: fresh %.2f MiB; a 10 MB result replaced by a short one %.2f MiB "
                "(target: under %.0f MiB, %s)\n",
                mib(fresh_kib), worst_after_10mb, kMemoryTargetMiB, worst_after_10mb < kMemoryTargetMiB ? "met" : "NOT MET");

    // A 1 MB single-line paste into the input (words and Chinese phrases with blanks): keys at
    // its end (where the paste leaves the cursor) and at its start.
    {
        Tui in(program, {}, env);
        in.read_until(shows_state);
        in.settle();
        in.take();
        long fresh = status_kib(in.pid(), "VmRSS:");
        std::string line = sample_text(1 << 20, 0);
        auto sent = Clock::now();
        in.send("\x1b[200~" + line + "\x1b[201~");
        auto last = in.read_frame(120000);
        if (!last) die("no frame after the paste");
        in.take();
        double shown = ms(*last - sent);
        KeyTimes end = time_keys(in, 400, kLeastKeys, kKeyBudget);
        in.send("\x1b[H");  // Home
        if (!in.read_frame(120000)) die("no frame after Home");
        in.take();
        KeyTimes start = time_keys(in, 400, kLeastKeys, kKeyBudget);
        std::printf("  input: 1 MB single-line paste drawn %.1f ms after it was sent; memory %.2f MiB (fresh %.2f MiB)\n",
                    shown, mib(status_kib(in.pid(), "VmRSS:")), mib(fresh));
        std::printf("    keys at its end:   keypress -> frame p50 %8.3f ms, p99 %8.3f ms, %.3f ms processor time per key (%zu keys)\n",
                    percentile(end.ms, 0.5), percentile(end.ms, 0.99), end.cpu_per_key, end.ms.size());
        std::printf("    keys at its start: keypress -> frame p50 %8.3f ms, p99 %8.3f ms, %.3f ms processor time per key (%zu keys)\n",
                    percentile(start.ms, 0.5), percentile(start.ms, 0.99), start.cpu_per_key, start.ms.size());
        in.send("\x11");
        in.cpu_ms();
    }

    // A 1 MB single-line paste without blanks (Chinese), taken away again by one Alt+Backspace
    // (it is one word): the memory afterwards.
    {
        Tui in(program, {}, env);
        in.read_until(shows_state);
        in.settle();
        in.take();
        long fresh = status_kib(in.pid(), "VmRSS:");
        in.send("\x1b[200~" + sample_text(1 << 20, 0, false) + "\x1b[201~");
        if (!in.read_frame(120000)) die("no frame after the paste");
        in.take();
        long with = status_kib(in.pid(), "VmRSS:");
        in.send("\x1b\x7f");  // Alt+Backspace
        if (!in.read_frame(120000)) die("no frame after Alt+Backspace");
        time_keys(in, 4, 4, 0s);
        std::printf("  input: 1 MB paste without blanks: memory fresh %.2f MiB, with it %.2f MiB, after Alt+Backspace "
                    "took it away %.2f MiB\n",
                    mib(fresh), mib(with), mib(status_kib(in.pid(), "VmRSS:")));
        in.send("\x11");
        in.cpu_ms();
    }

    // A 10 MB paste of lines without blanks (each line one word, far below the size whose
    // freeing alone is worth a trim), deleted line by line with Alt+Backspace (the word, then
    // the line break): the memory afterwards.
    {
        Tui in(program, {}, env);
        in.read_until(shows_state);
        in.settle();
        in.take();
        long fresh = status_kib(in.pid(), "VmRSS:");
        std::string lines = sample_text(10u << 20, 4000, false);
        in.send("\x1b[200~" + lines + "\x1b[201~");
        if (!in.read_frame(120000)) die("no frame after the paste");
        in.take();
        long with = status_kib(in.pid(), "VmRSS:");
        std::string keys;
        for (size_t i = 0, n = 2 * static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n') + 1); i < n; ++i)
            keys += "\x1b\x7f";  // Alt+Backspace
        auto sent = Clock::now();
        in.send(keys);
        // The placeholder's first cell carries the cursor: its rest is looked for.
        const std::string placeholder = "ype or paste text to translate";
        in.read_until([&](const std::string& out) { return out.find(placeholder) != std::string::npos; }, 300s);
        double took = ms(Clock::now() - sent);
        in.settle();
        std::printf("  input: 10 MB paste in lines of 4 KB deleted by Alt+Backspace in %.0f ms: memory fresh %.2f MiB, "
                    "with it %.2f MiB, after %.2f MiB (target: under %.0f MiB)\n",
                    took, mib(fresh), mib(with), mib(status_kib(in.pid(), "VmRSS:")), kMemoryTargetMiB);
        in.send("\x11");
        in.cpu_ms();
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
