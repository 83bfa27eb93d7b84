// The real `quillwing` binary driven through its command line, with private directories.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include "support/test_support.hpp"

using namespace std::chrono;
using qwtest::run_program;
using qwtest::Sandbox;

namespace {

// rfind starting at position 0 can only match there, so this is true exactly when s begins with p.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// A listening socket standing in for a running daemon: records what one client sends.
class FakeDaemon {
public:
    // Binds and listens at path. A thread accepts one client and reads until the first newline or
    // until the client closes. It then either answers "ok\n" or holds the connection for 4 s
    // without a reply.
    FakeDaemon(const std::filesystem::path& path, bool answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most size-1 bytes into the zeroed address keeps a terminating zero; a longer
        // path is cut short.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, answer] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // Read until the client closes or a whole line has arrived.
            while (received_.find('\n') == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                received_.append(buf, static_cast<size_t>(n));
            }
            if (answer) {
                (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
            } else {
                // Keeping the connection open with no reply is what makes the client wait out its
                // own limit.
                std::this_thread::sleep_for(seconds(4));
                ::close(c);
            }
        });
    }
    // Shutting down the listener wakes an accept that is still waiting, so join cannot hang.
    ~FakeDaemon() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    // Joining first means received_ is complete and no longer written by the thread when it is
    // returned.
    std::string received() {
        // A client that never connected must not leave the reader blocked in accept.
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    int fd_;
    std::thread thread_;
    std::string received_;
};

}  // namespace

// Each row must exit 0 with nothing on stderr. A help switch anywhere gives usage, even together
// with -V; a version switch without help gives only the version line.
TEST(CliSwitches, FoundAnywhereAndHelpWins) {
    struct Row {
        std::vector<std::string> args;
        bool usage;
    };
    const Row rows[] = {
        {{"tui", "--help"}, true},  {{"ocr", "-V"}, false},    {{"bogus", "--help"}, true},
        {{"-V", "-h"}, true},       {{"--version"}, false},     {{"Input", "x", "-V"}, false},
    };
    for (const auto& r : rows) {
        Sandbox sb;
        auto out = run_program("quillwing", r.args, sb);
        EXPECT_EQ(out.status.code, 0) << r.args[0];
        EXPECT_EQ(out.err, "");
        // Stdout: the creation log line of the default file, then usage or version.
        size_t version = out.out.find("quillwing 0.1.0\n");
        ASSERT_NE(version, std::string::npos) << out.out;
        // 24 is the length of "quillwing 0.1.0\n\nUsage:\n": 16 + 1 + 7.
        if (r.usage) EXPECT_EQ(out.out.compare(version, 24, "quillwing 0.1.0\n\nUsage:\n"), 0) << out.out;
        else EXPECT_EQ(out.out.substr(version), "quillwing 0.1.0\n");
    }
}

TEST(CliSwitches, DefaultFileIsCreatedBeforeTheUsage) {
    Sandbox sb;
    auto out = run_program("quillwing", {"--help"}, sb);
    ASSERT_EQ(out.status.code, 0);
    // The creation log line must appear before the usage, and the file must exist afterwards.
    size_t log_line = out.out.find("INFO quillwing::config: 已生成默认配置 path=" + sb.config_file().string() + "\n");
    size_t usage = out.out.find("quillwing 0.1.0\n");
    EXPECT_NE(log_line, std::string::npos) << out.out;
    EXPECT_LT(log_line, usage);
    EXPECT_TRUE(std::filesystem::exists(sb.config_file()));
    EXPECT_NE(out.out.find("Config file: " + sb.config_file().string() + "\n"), std::string::npos);

    // The second run finds the file and logs nothing.
    auto again = run_program("quillwing", {"-h"}, sb);
    // The second run logs nothing, so its output begins with the version line.
    EXPECT_TRUE(starts_with(again.out, "quillwing 0.1.0\n")) << again.out;
}

// Each of these words followed by "more" is rejected: usage on stdout, the error on stderr, and
// exit code 1.
TEST(CliUnknownWord, UsageThenErrorAndFileUntouched) {
    for (const char* word : {"bogus", "Input", "translate"}) {
        Sandbox sb;
        const std::string mine = "target_lang = \"de\"\n# my comment\n[appearance]\n";
        qwtest::write_text(sb.config_file(), mine);
        auto out = run_program("quillwing", {word, "more"}, sb);
        EXPECT_EQ(out.status.code, 1);
        EXPECT_TRUE(starts_with(out.out, "quillwing 0.1.0\n\nUsage:\n")) << out.out;
        EXPECT_EQ(out.err, std::string("Error: Unknown command: ") + word + "\n");
        // The legacy clean-up may rewrite it, but a bad word never adds or removes settings.
        EXPECT_NE(qwtest::read_text(sb.config_file()).find("target_lang = \"de\""), std::string::npos);
    }
}

// Even with -V, a configuration that does not parse is left byte for byte as it was.
TEST(CliUnknownWord, BrokenConfigIsNeverRewritten) {
    Sandbox sb;
    const std::string broken = "[appearance]\ntarget_lang = [\n";
    qwtest::write_text(sb.config_file(), broken);
    auto out = run_program("quillwing", {"-V"}, sb);
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.out, "quillwing 0.1.0\n");
    EXPECT_EQ(qwtest::read_text(sb.config_file()), broken);
}

// Only the first argument plus a newline reaches the socket; later arguments are dropped. A single
// argument such as "translate: a b " keeps its inner and trailing spaces.
TEST(CliActionWord, DeliveredExactlyAsSent) {
    struct Row {
        std::vector<std::string> args;
        std::string line;
    };
    const Row rows[] = {
        {{"selection", "two", "more"}, "selection\n"},
        {{"translate:"}, "translate:\n"},
        {{"translate: a b "}, "translate: a b \n"},
        {{"--quit"}, "--quit\n"},
    };
    for (const auto& r : rows) {
        Sandbox sb;
        FakeDaemon daemon(sb.socket(), true);
        auto out = run_program("quillwing", r.args, sb);
        EXPECT_EQ(out.status.code, 0);
        EXPECT_EQ(daemon.received(), r.line);
        EXPECT_NE(out.out.find("Command sent: " + r.args[0] + "\n"), std::string::npos) << out.out;
    }
}

// The fake daemon never answers. The client waits about two seconds and still reports the command
// as sent, so the run takes between 1900 ms and 9000 ms.
TEST(CliActionWord, SilentDaemonStillCountsAsSentAfterTwoSeconds) {
    Sandbox sb;
    FakeDaemon daemon(sb.socket(), false);
    auto start = steady_clock::now();
    auto out = run_program("quillwing", {"speak"}, sb);
    auto took = steady_clock::now() - start;
    EXPECT_EQ(out.status.code, 0);
    EXPECT_NE(out.out.find("Command sent: speak\n"), std::string::npos);
    EXPECT_GE(took, milliseconds(1900));
    EXPECT_LT(took, milliseconds(9000));  // generous: a loaded machine starts slowly
}

// With no arguments and a listener on the socket, the program reports that it is already running,
// and no line reaches the listener.
TEST(CliProbe, AlreadyRunningSendsNothing) {
    Sandbox sb;
    FakeDaemon daemon(sb.socket(), true);
    auto out = run_program("quillwing", {}, sb, seconds(10));
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("Quillwing is already running\n"), std::string::npos) << out.out;
    EXPECT_EQ(daemon.received(), "");
}

// With no socket present, "quit" starts a daemon itself. The daemon logs its configuration path
// and exits within 200 ms to 5 s, and the client never reports a command as sent.
TEST(CliDaemon, QuitWithoutDaemonBecomesOneAndExits) {
    Sandbox sb;
    auto start = steady_clock::now();
    auto out = run_program("quillwing", {"quit"}, sb, seconds(10));
    auto took = steady_clock::now() - start;
    EXPECT_EQ(out.status.code, 0) << out.out << out.err;
    EXPECT_FALSE(out.timed_out);
    EXPECT_NE(out.out.find("INFO quillwing: 配置文件 path=" + sb.config_file().string()), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("Command sent"), std::string::npos);
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, seconds(5));
}

// The command line's own paths load only the core: the D-Bus stack and the other libraries of
// the daemon come with the daemon's program, ICU on first use. The loader's own report
// (LD_DEBUG=files) names every library it maps; the last row, which becomes the daemon, shows
// that the report does name them.
TEST(CliLibraries, CommandLinePathsLoadOnlyTheCore) {
    struct Row {
        std::vector<std::string> args;
        bool with_daemon;
        bool becomes_daemon;
    };
    const Row rows[] = {
        {{"-V"}, false, false},
        {{"--help"}, false, false},
        {{"Input"}, false, false},
        {{"selection"}, true, false},
        {{}, true, false},
        {{"quit"}, false, true},
    };
    // Libraries treated as the daemon's. Any "file=<name>" for one of them in the loader report
    // fails a row that does not become the daemon.
    const char* daemon_only[] = {"libsdbus-c++", "libsystemd", "libicuuc", "libtomlplusplus", "libspdlog", "libfmt"};
    for (const auto& r : rows) {
        Sandbox sb;
        std::optional<FakeDaemon> daemon;
        if (r.with_daemon) daemon.emplace(sb.socket(), true);
        sb.env.emplace_back("LD_DEBUG", "files");
        auto out = run_program("quillwing", r.args, sb, seconds(10));
        EXPECT_FALSE(out.timed_out);
        std::string args = r.args.empty() ? "(none)" : r.args[0];
        // libc appears in every loader report, so its absence means LD_DEBUG took no effect.
        EXPECT_NE(out.err.find("file=libc.so"), std::string::npos) << args << ": no report from the loader";
        if (r.becomes_daemon) {
            EXPECT_EQ(out.status.code, 0) << out.err;
            EXPECT_NE(out.err.find("file=libsdbus-c++"), std::string::npos) << args;
            continue;
        }
        for (const char* lib : daemon_only)
            EXPECT_EQ(out.err.find(std::string("file=") + lib), std::string::npos) << args << " loads " << lib;
    }
}

// A copy of the program sits alone in a folder and PATH is empty, so its daemon program cannot be
// found. The result is exit code 1 with the spawn error, and no socket is left behind.
TEST(CliDaemon, MissingDaemonProgramIsAnError) {
    Sandbox sb;
    auto dir = sb.dir.path / "bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(qwtest::bin_path("quillwing"), dir / "quillwing");
    qw::SpawnOptions o;
    o.argv = {(dir / "quillwing").string(), "quit"};
    o.env_set = sb.env;
    o.env_set.emplace_back("PATH", (sb.dir.path / "empty").string());
    auto out = qw::run_to_end(o, "", seconds(10));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, 1);
    EXPECT_EQ(out->err, "Error: 启动守护进程失败（quillwing-daemon）: No such file or directory (os error 2)\n");
    EXPECT_FALSE(std::filesystem::exists(sb.socket()));
}

// An empty NO_COLOR still gives colour, while "1" turns it off. QUILLWING_LOG set to ERROR hides
// the info line, and "debug,x=trace" still shows it.
TEST(CliLogging, ColoursAndLevelFromEnvironment) {
    struct Row {
        std::vector<std::pair<std::string, std::string>> env;
        bool colour;
        bool info_shown;
    };
    const Row rows[] = {
        {{{"NO_COLOR", ""}}, true, true},
        {{{"NO_COLOR", "1"}}, false, true},
        {{{"NO_COLOR", "1"}, {"QUILLWING_LOG", "ERROR"}}, false, false},
        {{{"NO_COLOR", "1"}, {"QUILLWING_LOG", "debug,x=trace"}}, false, true},
    };
    for (const auto& r : rows) {
        Sandbox sb;
        for (const auto& kv : r.env) {
            // Replaces any sandbox value of the same variable instead of adding a second entry.
            std::erase_if(sb.env, [&](const auto& e) { return e.first == kv.first; });
            sb.env.push_back(kv);
        }
        qw::SpawnOptions o;
        o.argv = {qwtest::bin_path("quillwing").string(), "-V"};
        o.env_set = sb.env;
        // Rows without their own level unset any inherited QUILLWING_LOG, so the default level
        // applies.
        if (std::none_of(r.env.begin(), r.env.end(), [](auto& e) { return e.first == "QUILLWING_LOG"; }))
            o.env_unset = {"QUILLWING_LOG"};
        auto out = qw::run_to_end(o, "", seconds(10));
        ASSERT_TRUE(out.ok());
        bool has_info = out->out.find("已生成默认配置") != std::string::npos;
        EXPECT_EQ(has_info, r.info_shown) << out->out;
        if (has_info) {
            EXPECT_EQ(out->out.find("\x1b[") != std::string::npos, r.colour) << out->out;
            // UTC time stamp first: 2026-12-14T05:47:28.254477Z
            EXPECT_EQ(out->out[10], 'T');
            // Index 26 holds 'Z': 10 date characters, 'T' at index 10, then 15 time characters
            // with six fraction digits.
            EXPECT_EQ(out->out[26], 'Z') << out->out;
        }
    }
}

TEST(CliTui, ReplacesItselfWithTheProgramBeside) {
    Sandbox sb;
    auto dir = sb.dir.path / "bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(qwtest::bin_path("quillwing"), dir / "quillwing");
    std::filesystem::permissions(dir / "quillwing", std::filesystem::perms::owner_all);
    // Stands in for the terminal UI: prints its arguments.
    qwtest::write_text(dir / "quillwing-tui", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\necho\nexit 7\n");
    std::filesystem::permissions(dir / "quillwing-tui", std::filesystem::perms::owner_all);
    qw::SpawnOptions o;
    o.argv = {(dir / "quillwing").string(), "tui", "--settings", "a b"};
    o.env_set = sb.env;
    auto out = qw::run_to_end(o, "", seconds(10));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, 7);
    EXPECT_NE(out->out.find("[--settings][a b]\n"), std::string::npos) << out->out;

    std::filesystem::remove(dir / "quillwing-tui");
    // With quillwing-tui removed and PATH pointing at an empty folder, no program of that name can
    // be found.
    o.env_set.emplace_back("PATH", (sb.dir.path / "empty").string());
    out = qw::run_to_end(o, "", seconds(10));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, 1);
    EXPECT_EQ(out->err, "Error: 启动 TUI 失败（quillwing-tui）: No such file or directory (os error 2)\n");
}
