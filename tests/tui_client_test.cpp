// The terminal UI's socket thread against a scripted stand-in for the daemon's socket: every
// failure of the connection maps to its localized error, and the connection is kept or
// dropped as each failure requires (seen from the server's side as accepted connections).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

#include "i18n.hpp"
#include "support/test_support.hpp"
#include "text.hpp"
#include "tui/client.hpp"

namespace {

using namespace std::chrono_literals;
using qw::Json;
using namespace qw::tui;
namespace fs = std::filesystem;

// What the stand-in does with one request line: write `bytes`, then close the connection or
// keep reading from it.
struct Answer {
    std::string bytes;
    bool close = false;
};

qw::UniqueFd listen_at(const fs::path& path) {
    qw::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
        throw std::runtime_error("cannot listen on " + path.string());
    return fd;
}

// Serves one connection at a time, answering each request line with the next scripted answer.
class ScriptedDaemon {
public:
    ScriptedDaemon(const fs::path& path, std::vector<Answer> script) : script_(script.begin(), script.end()) {
        fd_ = listen_at(path);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDaemon() {
        stopping_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);  // ends a read in progress
        thread_.join();
    }
    // (connection number, request line without "\n") for each request received.
    std::vector<std::pair<int, std::string>> received() {
        std::lock_guard l(m_);
        return received_;
    }

private:
    void serve() {
        for (int conn = 1;; ++conn) {
            qw::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c || stopping_) return;
            conn_ = c.get();
            std::string buf;
            char ch;
            bool open = true;
            while (open && ::read(c.get(), &ch, 1) == 1) {
                if (ch != '\n') {
                    buf.push_back(ch);
                    continue;
                }
                Answer a;
                {
                    std::lock_guard l(m_);
                    received_.emplace_back(conn, std::exchange(buf, {}));
                    if (!script_.empty()) {
                        a = script_.front();
                        script_.pop_front();
                    }
                }
                (void)::send(c.get(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
                open = !a.close;
            }
            conn_ = -1;
        }
    }

    qw::UniqueFd fd_;
    std::atomic<int> conn_{-1};
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::deque<Answer> script_;
    std::vector<std::pair<int, std::string>> received_;
    std::thread thread_;
};

// The socket thread under test with its two channels.
class Client {
public:
    Client() {
        auto [req_tx, req_rx] = qw::ThreadChannel<ClientRequest>::make();
        auto [rep_tx, rep_rx] = qw::ThreadChannel<ClientReply>::make();
        requests_.emplace(std::move(req_tx));
        replies_.emplace(std::move(rep_rx));
        thread_ = std::thread([rx = std::move(req_rx), tx = std::move(rep_tx)]() mutable {
            run_ipc_client(std::move(rx), std::move(tx), {});
        });
    }
    ~Client() {
        requests_.reset();
        thread_.join();
    }
    ClientReply ask(std::string cmd, Json payload = Json::object()) {
        uint64_t id = next_id_++;
        requests_->send(ClientRequest{id, std::move(cmd), std::move(payload)});
        bool timed_out = false;
        auto reply = replies_->recv_for(20s, timed_out);
        if (!reply) throw std::runtime_error("no reply from the socket thread");
        EXPECT_EQ(reply->id, id);
        return *reply;
    }

private:
    std::optional<RequestSender> requests_;
    std::optional<ReplyReceiver> replies_;
    std::thread thread_;
    uint64_t next_id_ = 1;
};

class TuiClient : public ::testing::Test {
protected:
    TuiClient() {
        std::signal(SIGPIPE, SIG_IGN);  // as the terminal UI does for its whole life
        sb.apply_to_process();
        qw::set_current_locale("en");
    }
    qwtest::Sandbox sb;
};

std::string reply_text(const ClientReply& r) { return r.ok ? "data " + r.data.dump() : "error " + r.error; }

TEST_F(TuiClient, RequestLineHasSortedKeysAndOneLineFeed) {
    ClientRequest r{7, "favorite", Json{{"target", "b"}, {"source", "a\n\"q\""}, {"source_lang", "日本語"}}};
    EXPECT_EQ(request_line(r),
              "{\"cmd\":\"favorite\",\"id\":7,\"payload\":{\"source\":\"a\\n\\\"q\\\"\",\"source_lang\":\"日本語\","
              "\"target\":\"b\"}}\n");
    EXPECT_EQ(request_line({1, "state", Json::object()}), "{\"cmd\":\"state\",\"id\":1,\"payload\":{}}\n");
}

// Each reply line the daemon may send, and what the main thread gets from it.
TEST_F(TuiClient, ReplyLinesBecomeDataOrErrors) {
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"{\"id\":1,\"ok\":true,\"data\":{\"text\":\"x\"}}\n", "data {\"text\":\"x\"}"},
        {"  {\"ok\":true,\"data\":[1,2]}  \r\n", "data [1,2]"},
        {"{\"ok\":true}", "data null"},
        {"{\"id\":99,\"ok\":true,\"data\":5}", "data 5"},  // the id is never read
        {"{\"ok\":false,\"error\":\"翻译失败: 超时\"}", "error 翻译失败: 超时"},
        {"{\"ok\":false}", "error Unknown error"},
        {"{\"ok\":\"true\",\"data\":1}", "error Unknown error"},
        {"{\"ok\":1,\"error\":7}", "error Unknown error"},
        {"[true]", "error Unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_text(reply_from_line(3, c.line)), c.expected) << c.line;
    using namespace std::string_literals;
    for (const std::string& bad : {"{\"ok\":true} x"s, ""s, "{\"ok\":"s, "nope"s, "{\"ok\":true}\0"s,
                                   // a NUL byte is not the end of the line: what follows it counts
                                   "{\"ok\":true,\"data\":{\"text\":\"C\"}}\0junk"s, "[1,\0 2]"s, "7\0"s}) {
        ClientReply r = reply_from_line(3, bad);
        EXPECT_FALSE(r.ok) << testing::PrintToString(bad);
        EXPECT_EQ(r.error.rfind("Could not parse the daemon response: ", 0), 0u) << bad << " -> " << r.error;
        EXPECT_NE(r.error.find("line 1"), std::string::npos) << r.error;
    }
    EXPECT_EQ(reply_from_line(3, "{\"ok\":true,\"data\":{\"text\":\"C\"}}\0junk\n"s).error,
              "Could not parse the daemon response: trailing characters at line 1 column 32");
    // The parser quotes what it read up to the fault, which may stop inside a character.
    for (const char* cut : {"t\xc3\xa9", "nul\xe4\xb8\xad", "[fa\xf0\x9f\x98\x80]"}) {
        ClientReply r = reply_from_line(3, cut);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(qw::valid_utf8(r.error)) << r.error;
        EXPECT_EQ(r.error.rfind("Could not parse the daemon response: ", 0), 0u) << r.error;
    }
}

// A reply `levels` arrays deep inside its data (the reply object is level 1).
std::string nested_reply(size_t levels) {
    return "{\"ok\":true,\"data\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Deep replies are refused at the shared nesting limit before anything deep is built or
// copied; a reply just inside it passes whole.
TEST_F(TuiClient, DeeplyNestedRepliesAreParseFailures) {
    const std::string refused = "Could not parse the daemon response: recursion limit exceeded at line 1 column ";
    ClientReply inside = reply_from_line(3, nested_reply(qw::kJsonNestingLimit - 2));
    ASSERT_TRUE(inside.ok) << inside.error;
    const Json* innermost = &inside.data;
    for (int i = 0; i < qw::kJsonNestingLimit - 3; ++i) innermost = &innermost->at(0);
    EXPECT_EQ(*innermost, Json::array());
    // The '[' that opens level kJsonNestingLimit, counted from 1.
    EXPECT_EQ(reply_from_line(3, nested_reply(qw::kJsonNestingLimit - 1)).error,
              refused + std::to_string(18 + qw::kJsonNestingLimit - 1));
    // A million levels (2 MB), as a stand-in daemon of the same user sent it.
    EXPECT_EQ(reply_from_line(3, nested_reply(1'000'000) + "\n").error,
              refused + std::to_string(18 + qw::kJsonNestingLimit - 1));
    // The fuzzer's find, stored as a seed: its first byte picks a whole reply line.
    std::string seed = qwtest::read_text(qwtest::source_path("fuzz/corpus/tui/reply_line_deep"));
    ASSERT_GT(seed.size(), 100'000u);
    ASSERT_EQ(static_cast<unsigned char>(seed[0]), 0xA1);
    ClientReply r = reply_from_line(1, std::string_view(seed).substr(1));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(refused, 0), 0u) << r.error;
}

TEST_F(TuiClient, JsonStrFieldIsEmptyForAnythingButAStringMember) {
    EXPECT_EQ(json_str_field(Json{{"text", "a"}}, "text"), "a");
    EXPECT_EQ(json_str_field(Json{{"text", 5}}, "text"), "");
    EXPECT_EQ(json_str_field(Json{{"other", "a"}}, "text"), "");
    EXPECT_EQ(json_str_field(Json::array({"text"}), "text"), "");
    EXPECT_EQ(json_str_field(Json(), "text"), "");
}

TEST_F(TuiClient, NoDaemonGivesConnectFailedAndTheNextRequestTriesAgain) {
    Client client;
    EXPECT_EQ(reply_text(client.ask("state")),
              "error Could not connect to the daemon: No such file or directory (os error 2)");
    ScriptedDaemon daemon(sb.socket(), {{"{\"ok\":true,\"data\":{\"n\":1}}\n"}});
    EXPECT_EQ(reply_text(client.ask("state")), "data {\"n\":1}");
}

// One row per failure: the error text, and whether the next request reuses the connection.
TEST_F(TuiClient, FailuresMapToTheirTextsAndKeepOrDropTheConnection) {
    // Views rather than strings: g++ 12 at -O3 falsely warns (maybe-uninitialized) about the
    // clean-up path of a brace-initialised array whose elements hold std::string members.
    struct Case {
        const char* name;
        std::string_view answer;
        bool close_after_answer;
        std::string_view expected;
        bool connection_kept;
    };
    const std::string deep = nested_reply(1'000'000) + "\n";
    const Case cases[] = {
        {"trailing text", "{\"ok\":true} {}\n", false, "error Could not parse the daemon response: ", true},
        {"daemon error", "{\"ok\":false,\"error\":\"不支持\"}\n", false, "error 不支持", true},
        {"no error text", "{\"ok\":false}\n", false, "error Unknown error", true},
        {"closed without a byte", "", true, "error The daemon did not respond", false},
        {"not UTF-8", "{\"ok\":true,\"data\":\"\xff\"}\n", false, "error The daemon did not respond", false},
        {"NUL then more text", std::string_view("{\"ok\":true,\"data\":{\"text\":\"C\"}}\0junk\n", 37), false,
         "error Could not parse the daemon response: trailing characters at line 1 column 32", true},
        {"a million levels deep", deep, false, "error Could not parse the daemon response: recursion limit exceeded",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sb.socket());
        ScriptedDaemon daemon(sb.socket(), {Answer{std::string(c.answer), c.close_after_answer},
                                            Answer{"{\"ok\":true,\"data\":\"next\"}\n"}});
        Client client;
        std::string first = reply_text(client.ask("state"));
        EXPECT_EQ(first.substr(0, c.expected.size()), c.expected) << first;
        EXPECT_EQ(reply_text(client.ask("ping")), "data \"next\"");
        auto got = daemon.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].first, c.connection_kept ? 1 : 2);
    }
}

// The last answer before the close lacks its line feed: it is used as it stands.
TEST_F(TuiClient, WriteToAClosedConnectionIsDaemonDownThenReconnects) {
    ScriptedDaemon daemon(sb.socket(), {{"{\"ok\":true,\"data\":1}", true}, {"{\"ok\":true,\"data\":3}\n"}});
    Client client;
    EXPECT_EQ(reply_text(client.ask("state")), "data 1");
    // The daemon closed after its answer; give the close time to land before the next write.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reply_text(client.ask("state")), "error The connection to the daemon is closed");
    EXPECT_EQ(reply_text(client.ask("state")), "data 3");
    auto got = daemon.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 2);
}

// Replies longer than the read buffer, and two replies arriving in one read.
TEST_F(TuiClient, LongAndBackToBackRepliesAreSplitAtLineFeeds) {
    std::string big(50000, 'z');
    ScriptedDaemon daemon(sb.socket(),
                          {{"{\"ok\":true,\"data\":\"" + big + "\"}\n"},
                           {"{\"ok\":true,\"data\":\"a\"}\n{\"ok\":true,\"data\":\"b\"}\n"},
                           {""}});
    Client client;
    EXPECT_EQ(client.ask("state").data, big);
    EXPECT_EQ(reply_text(client.ask("state")), "data \"a\"");
    // The second line of the earlier answer is this request's reply.
    EXPECT_EQ(reply_text(client.ask("state")), "data \"b\"");
}

// A socket whose listener runs as another user is refused like a missing daemon.
TEST_F(TuiClient, PeerOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The listener's credentials are taken when it listens: bind as root, listen as nobody.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sb.socket().c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        if (::listen(fd, 8) != 0) ::_exit(3);
        for (;;) ::pause();
    }
    // Listening once a connection is accepted by the kernel.
    for (int i = 0; i < 500; ++i) {
        qw::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sb.socket().c_str(), sizeof addr.sun_path - 1);
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        std::this_thread::sleep_for(10ms);
    }
    {
        Client client;
        EXPECT_EQ(reply_text(client.ask("state")),
                  "error Could not connect to the daemon: Permission denied (os error 13)");
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
