// The daemon's socket server, end to end: the real daemon in a sandbox, real connections.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "ipc_server.hpp"
#include "ipc_test_client.hpp"

using namespace qwtest;

namespace {

const std::string kPong = "{\"data\":{\"pong\":true},\"id\":null,\"ok\":true}\n";

std::string pong(std::string_view id) { return "{\"data\":{\"pong\":true},\"id\":" + std::string(id) + ",\"ok\":true}\n"; }

std::string format_error(std::string_view message) {
    return "{\"error\":\"请求格式错误: " + std::string(message) + "\",\"id\":null,\"ok\":false}\n";
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One daemon shared by the table tests that do not change its state.
class SocketProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox_ = new Sandbox;
        daemon_ = new Daemon(*sandbox_);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete sandbox_;
    }
    static Sandbox* sandbox_;
    static Daemon* daemon_;
};
Sandbox* SocketProtocol::sandbox_ = nullptr;
Daemon* SocketProtocol::daemon_ = nullptr;

struct WireCase {
    const char* name;
    std::string sent;      // written whole, then the sending direction is closed
    std::string received;  // everything until the daemon closes
};

TEST_F(SocketProtocol, LinesToExactReplies) {
    const WireCase cases[] = {
        {"action word with blanks and CR", "  selection  \r\n", "ok\n"},
        {"action word ends the connection", "selection\n{\"cmd\":\"ping\"}\n", "ok\n"},
        {"translate prefix", "translate:\n", "ok\n"},
        {"plain word", "hello\n", "unknown\n"},
        {"capitalised word", "Input\n", "unknown\n"},
        {"json array", "[1,\"state\",null]\n", "unknown\n"},
        {"byte-order mark", "\xEF\xBB\xBF{\"cmd\":\"ping\"}\n", "unknown\n"},
        {"blank lines skipped", "\n   \n\t\r\n{\"cmd\":\"ping\"}\n", kPong},
        {"last line without newline", "{\"cmd\":\"ping\"}", kPong},
        {"unicode white space trimmed", "\u3000\u00a0{\"cmd\":\"ping\"}\u2029\u0085\r\n", kPong},
        {"extra members ignored", "{\"id\":5,\"cmd\":\"ping\",\"extra\":[1,2]}\n", pong("5")},
        {"id re-encoded sorted", "{\"id\":{\"b\":1,\"a\":\"é\"},\"cmd\":\"ping\"}\n", pong("{\"a\":\"é\",\"b\":1}")},
        {"id float", "{\"id\":1e2,\"cmd\":\"ping\"}\n", pong("100.0")},
        {"id string", "{\"cmd\":\"ping\",\"id\":\"a\\u00e9\"}\n", pong("\"aé\"")},
        {"missing cmd", "{\"id\":1}\n", format_error("missing field `cmd` at line 1 column 8")},
        {"duplicate id", "{\"id\":1,\"id\":2,\"cmd\":\"ping\"}\n", format_error("duplicate field `id` at line 1 column 12")},
        {"cmd not a string", "{\"id\":3,\"cmd\":true}\n",
         format_error("invalid type: boolean `true`, expected a string at line 1 column 18")},
        {"trailing characters", "{\"id\":1,\"cmd\":\"ping\"} x\n", format_error("trailing characters at line 1 column 23")},
        {"recursion limit", "{\"cmd\":\"ping\",\"x\":" + nested(127) + "}\n",
         format_error("recursion limit exceeded at line 1 column 145")},
        {"depth 127 accepted", "{\"cmd\":\"ping\",\"x\":" + nested(126) + "}\n", kPong},
        {"unknown cmd keeps id", "{\"id\":1,\"cmd\":\"Ping\"}\n", "{\"error\":\"未知命令: Ping\",\"id\":1,\"ok\":false}\n"},
        {"required member not a string", "{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":5}}\n",
         "{\"error\":\"缺少字段 text\",\"id\":1,\"ok\":false}\n"},
        {"payload an array", "{\"id\":1,\"cmd\":\"translate\",\"payload\":[]}\n",
         "{\"error\":\"缺少字段 text\",\"id\":1,\"ok\":false}\n"},
        {"invalid utf-8 answers nothing", "{\"cmd\":\"ping\",\"x\":\"\xff\"}\n", ""},
        {"errors then go on", "{\"id\":1}\n{\"id\":2,\"cmd\":\"nope\"}\n",
         format_error("missing field `cmd` at line 1 column 8") + "{\"error\":\"未知命令: nope\",\"id\":2,\"ok\":false}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon_->request(c.sent), c.received) << c.name;
}

// Inputs that once got wrong answers, kept as they were found: every line is a request that
// does not decode, so each gets the format error with id null, as valid JSON, never "{}".
TEST_F(SocketProtocol, FoundRequestCasesGetTheFormatError) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"split-character-in-error.txt",
         {"syntax error while parsing object key - invalid literal; last read: '{\xEF\xBF\xBD'; expected string literal "
          "at line 1 column 2",
          // as JSON writes it in the reply: the quotes escaped
          "syntax error while parsing object - invalid literal; last read: '\\\"ping\\\"\xEF\xBF\xBD'; expected '}' at "
          "line 1 column 21",
          "syntax error while parsing object key - invalid literal; last read: '{x'; expected string literal at line 1 "
          "column 2"}},
        // The text after the NUL byte holds a quit: the daemon must not take it either.
        {"nul-after-object.txt", {"trailing characters at line 1 column 23"}},
    };
    for (const auto& [file, messages] : cases) {
        std::string expected;
        for (const auto& m : messages) expected += format_error(m);
        EXPECT_EQ(daemon_->request(read_text(source_path("tests/cases/requests/" + std::string(file)))), expected) << file;
    }
    EXPECT_EQ(daemon_->request("{\"cmd\":\"ping\"}\n"), kPong);
}

TEST_F(SocketProtocol, BlankLinesAreNotAnsweredAndTheConnectionStaysOpen) {
    Client c(daemon_->socket());
    ASSERT_TRUE(c.connected());
    c.send("\n   \r\n\u3000\n");
    EXPECT_TRUE(c.stays_quiet(300ms));
    c.send("{\"id\":1,\"cmd\":\"ping\"}\n");
    EXPECT_EQ(c.read_line(), pong("1"));
    // A connection that sent a request stays open until the client closes it.
    EXPECT_TRUE(c.stays_quiet(300ms));
    c.send("{\"id\":2,\"cmd\":\"ping\"}\n");
    EXPECT_EQ(c.read_line(), pong("2"));
}

TEST_F(SocketProtocol, ALineOfAnyLengthIsRead) {
    std::string big(200'000, 'x');
    std::string line = "{\"id\":\"" + big + "\",\"cmd\":\"ping\"}\n";
    EXPECT_EQ(daemon_->request(line), pong("\"" + big + "\""));
}

TEST_F(SocketProtocol, ManyRequestsOnOneConnectionAreAllAnswered) {
    Client c(daemon_->socket());
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"ping\"}\n";
    c.send(lines);
    c.shutdown_write();
    bool eof = false;
    std::string all = c.read_all(10s, &eof);
    EXPECT_TRUE(eof);
    for (int i = 0; i < 200; ++i) EXPECT_NE(all.find(pong(std::to_string(i))), std::string::npos) << i;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 200);
}

TEST(SocketProbe, AConnectionThatSendsNothingEndsSilently) {
    Sandbox sb;
    Daemon d(sb);
    Client c(d.socket());
    ASSERT_TRUE(c.connected());
    c.shutdown_write();
    bool eof = false;
    EXPECT_EQ(c.read_all(5s, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
    EXPECT_EQ(d.log().find("IPC 连接处理结束"), std::string::npos) << d.log();
}

// A daemon whose wl-copy takes its time, so that a `copy` request is slow.
struct SlowCopyDaemon {
    explicit SlowCopyDaemon(const char* seconds) : bin(sb.dir.path / "bin") {
        bin.add("wl-copy", std::string("cat >/dev/null; sleep ") + seconds + "\n");
        daemon.emplace(sb, Daemon::Options{{{"PATH", bin.path_with_system()}}});
    }
    Sandbox sb;
    StandIns bin;
    std::optional<Daemon> daemon;
};

TEST(SocketReplies, LeaveInTheOrderTheEngineFinishesThem) {
    SlowCopyDaemon d("1");
    Client c(d.daemon->socket());
    c.send("{\"id\":\"slow\",\"cmd\":\"copy\",\"payload\":{\"text\":\"x\"}}\n{\"id\":\"fast\",\"cmd\":\"ping\"}\n");
    EXPECT_EQ(c.read_line(), pong("\"fast\""));
    EXPECT_EQ(c.read_line(), "{\"data\":{\"copied\":true},\"id\":\"slow\",\"ok\":true}\n");
}

TEST(SocketReplies, SlowTranslationDoesNotHoldUpAPing) {
    SlowHttpServer http("{\"translatedText\":\"你好\"}", 1500ms);
    Sandbox sb;
    write_text(sb.config_file(), libre_config(http.url()));
    Daemon d(sb);
    Client c(d.socket());
    c.send("{\"id\":1,\"cmd\":\"translate\",\"payload\":{\"text\":\"hello\"}}\n{\"id\":2,\"cmd\":\"ping\"}\n");
    std::string first = c.read_line();
    EXPECT_EQ(first, pong("2"));
    EXPECT_EQ(c.read_line(), "{\"data\":{\"favorited\":false,\"provider\":\"loopback\",\"source_lang\":\"auto\","
                             "\"target_lang\":\"zh-CN\",\"text\":\"你好\"},\"id\":1,\"ok\":true}\n");
}

TEST(SocketReplies, AHalfClosedClientStillGetsItsReply) {
    SlowCopyDaemon d("0.3");
    Client c(d.daemon->socket());
    c.send("{\"id\":7,\"cmd\":\"copy\",\"payload\":{\"text\":\"x\"}}\n");
    c.shutdown_write();
    bool eof = false;
    EXPECT_EQ(c.read_all(10s, &eof), "{\"data\":{\"copied\":true},\"id\":7,\"ok\":true}\n");
    EXPECT_TRUE(eof);
}

TEST(SocketReplies, InvalidUtf8StopsReadingButInFlightRepliesStillCome) {
    SlowCopyDaemon d("0.5");
    Client c(d.daemon->socket());
    c.send("{\"id\":1,\"cmd\":\"copy\",\"payload\":{\"text\":\"x\"}}\n\xc3\x28\n{\"id\":2,\"cmd\":\"ping\"}\n");
    // The client keeps its side open: the daemon closes once the reply is out.
    bool eof = false;
    EXPECT_EQ(c.read_all(10s, &eof), "{\"data\":{\"copied\":true},\"id\":1,\"ok\":true}\n");
    EXPECT_TRUE(eof);
    EXPECT_TRUE(d.daemon->wait_log("IPC 连接处理结束 error=stream did not contain valid UTF-8")) << d.daemon->log();
}

TEST(SocketFile, IsOnlyForTheOwnerAndReplacesAStaleOne) {
    Sandbox sb;
    {
        // A socket left behind by a daemon that is gone: nobody listens on it.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sb.socket().c_str());
        qw::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(sb.socket())));
    Daemon d(sb);
    EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
    struct stat st{};
    ASSERT_EQ(::stat(sb.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SocketFile, ARegularFileAtThePathIsReplaced) {
    Sandbox sb;
    write_text(sb.socket(), "not a socket");
    Daemon d(sb);
    EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
}

TEST(SocketFile, ALiveDaemonsSocketIsNotTaken) {
    Sandbox sb;
    std::optional<Daemon> first;
    first.emplace(sb);
    struct stat before{};
    ASSERT_EQ(::stat(sb.socket().c_str(), &before), 0);
    sb.apply_to_process();
    auto listener = qw::open_listener(sb.socket());
    ASSERT_TRUE(listener.ok()) << listener.error().display();
    EXPECT_FALSE(listener->has_value()) << "a daemon answers there";
    struct stat after{};
    ASSERT_EQ(::stat(sb.socket().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(first->request("{\"cmd\":\"ping\"}\n"), kPong);

    // Once that daemon is gone, its file is stale and is replaced.
    first.reset();
    auto again = qw::open_listener(sb.socket());
    ASSERT_TRUE(again.ok()) << again.error().display();
    ASSERT_TRUE(again->has_value());
    struct stat replaced{};
    ASSERT_EQ(::stat(sb.socket().c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 0777, 0600u);
    // The path now leads to the new listener.
    Client c(sb.socket());
    ASSERT_TRUE(c.connected());
    pollfd p{(*again)->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
}

TEST(SocketFile, TwoDaemonsStartedTogetherLeaveOneReachable) {
    for (int round = 0; round < 3; ++round) {
        Sandbox sb;
        Daemon a(sb, Daemon::Options{{}, false});
        Daemon b(sb, Daemon::Options{{}, false});
        // Exactly one of them gives way; the other is the one that answers.
        std::optional<qw::ExitStatus> ended_a, ended_b;
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!ended_a && !ended_b && std::chrono::steady_clock::now() < deadline) {
            ended_a = a.wait_exit(20ms);
            ended_b = b.wait_exit(20ms);
        }
        ASSERT_TRUE(ended_a || ended_b) << a.log() << b.log();
        Daemon& survivor = ended_a ? b : a;
        EXPECT_EQ((ended_a ? ended_a : ended_b)->code, 0);
        ASSERT_TRUE(survivor.wait_log("IPC socket 已就绪"));
        EXPECT_EQ(survivor.request("{\"id\":1,\"cmd\":\"quit\"}\n"), "{\"data\":{\"quitting\":true},\"id\":1,\"ok\":true}\n");
        auto st = survivor.wait_exit(5s);
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->code, 0);
    }
}

// What a client running as another user gets, judged in a child process that drops to
// that user: 0 = connected and closed without a byte, 1 = connect refused by the file
// mode, 2 = bytes came back, 3 = no end of stream, 4 = other failure.
int foreign_client(const fs::path& socket, uid_t uid, gid_t gid) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    const char request[] = "{\"cmd\":\"selection_text\"}\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(4);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(errno == EACCES ? 1 : 4);
        if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) ::_exit(0);  // already closed
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) ::_exit(3);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n > 0 ? 2 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST(SocketPeers, AClientOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Sandbox sb;
    // The user may reach the directory; the socket's own mode is what keeps it out.
    fs::permissions(sb.dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(sb.runtime_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    Daemon d(sb);
    EXPECT_EQ(foreign_client(sb.socket(), nobody->pw_uid, nobody->pw_gid), 1);

    // Even with the file open to everyone, the daemon closes the connection unanswered.
    fs::permissions(sb.socket(), fs::perms::all);
    EXPECT_EQ(foreign_client(sb.socket(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(d.request("{\"cmd\":\"ping\"}\n"), kPong);
}

TEST(SocketFile, AnEmptyRuntimeDirectoryMeansTheWorkingDirectory) {
    Sandbox sb;
    fs::path cwd = sb.dir.path / "cwd";
    fs::create_directories(cwd);
    Daemon d(sb, Daemon::Options{{{"XDG_RUNTIME_DIR", ""}}, true, cwd});
    EXPECT_TRUE(d.log().find("IPC socket 已就绪 path=quillwing.sock") != std::string::npos) << d.log();
    EXPECT_EQ(round_trip(cwd / "quillwing.sock", "{\"cmd\":\"ping\"}\n"), kPong);
}

TEST(SocketServerFailure, AMissingRuntimeDirectoryLeavesTheDaemonWithoutServer) {
    Sandbox sb;
    Daemon d(sb, Daemon::Options{{{"XDG_RUNTIME_DIR", (sb.dir.path / "absent").string()}}, false});
    EXPECT_TRUE(d.wait_log("IPC 服务启动失败 error=No such file or directory (os error 2)")) << d.log();
    EXPECT_FALSE(fs::exists(sb.dir.path / "absent"));
    EXPECT_FALSE(d.wait_exit(300ms).has_value()) << "the daemon goes on";
}

// Descriptors running out is a passing shortage, not the end of the server: once they are
// back, connections are accepted again (the shortage logged once, not once per attempt).
TEST(SocketServerFailure, AcceptingGoesOnAfterDescriptorsRanOut) {
    Sandbox sb;
    Daemon d(sb);
    // The start-up tasks have done what they open (or failed to) before the limit comes down.
    // Nothing is asked before: the server's first timer and first end of stream come while short.
    ASSERT_TRUE(d.wait_log("全局快捷键注册失败")) << d.log();
    ASSERT_TRUE(d.wait_log("划词监听启动失败")) << d.log();
    size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(d.pid()) / "fd")) ++open_now;
    rlimit old{};
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight{open_now + 2, old.rlim_max};
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<Client>(d.socket()));
    ASSERT_TRUE(d.wait_log("Too many open files")) << d.log();
    std::this_thread::sleep_for(1500ms);  // a few more attempts while still short
    clients.clear();
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    std::string reply;
    for (int i = 0; i < 50 && reply != kPong; ++i) {
        reply = round_trip(d.socket(), "{\"cmd\":\"ping\"}\n");
        if (reply != kPong) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reply, kPong) << d.log();
    std::string log = d.log();
    EXPECT_EQ(log.find("IPC 服务启动失败"), std::string::npos) << log;
    const std::string shortage = "WARN quillwing::ipc: IPC 连接暂时无法接受，稍后重试 error=Too many open files (os error 24)";
    size_t first = log.find(shortage);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("IPC 连接暂时无法接受", first + shortage.size()), std::string::npos) << log;
}

TEST(SocketServerFailure, ASocketPathTooLongForTheAddress) {
    Sandbox sb;
    fs::path deep = sb.dir.path / std::string(100, 'd');
    fs::create_directories(deep);
    Daemon d(sb, Daemon::Options{{{"XDG_RUNTIME_DIR", deep.string()}}, false});
    EXPECT_TRUE(d.wait_log("IPC 服务启动失败 error=path must be shorter than SUN_LEN")) << d.log();
}

}  // namespace
