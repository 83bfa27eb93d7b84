// How the real daemon starts: daemons started together, the runtime directory without
// XDG_RUNTIME_DIR, descriptors it inherits and the leftovers of an earlier daemon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <set>

#include "ipc_test_client.hpp"
#include "json_util.hpp"
#include "support/answer_server.hpp"
#include "support/popup_stand_in.hpp"

using namespace qwtest;

namespace {

const std::string kPing = "{\"cmd\":\"ping\"}\n";
const std::string kPong = "{\"data\":{\"pong\":true},\"id\":null,\"ok\":true}\n";

// A copy of the daemon with a stand-in popup beside it, and a loopback translation service
// that records every text it is asked to translate.
struct DaemonCopy {
    DaemonCopy() {
        copy_daemon_programs(bin_dir.path);
        write_text(sb.config_file(), libre_config(server.base_url()));
    }
    qw::SpawnOptions command(std::vector<std::string> args) const {
        qw::SpawnOptions o;
        o.argv = {(bin_dir.path / "quillwing").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = sb.env;
        o.env_set.emplace_back("PATH", "/usr/bin:/bin");
        o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "QUILLWING_LOG"};
        o.null_stdout = true;
        o.null_stderr = true;
        return o;
    }
    // How many finished translations the popup was shown (not the busy shows). The view is
    // shared, so concurrent ones may show each other's text: only the number tells.
    size_t shown() const {
        size_t n = 0;
        for (const auto& line : popup.lines()) {
            qw::Json m = qw::Json::parse(line, nullptr, false);
            if (m.is_object() && m.value("kind", "") == "show" && m["fields"].value("busy", true) == false) ++n;
        }
        return n;
    }
    // The texts the service was asked for, as LibreTranslate's `q` members.
    std::multiset<std::string> texts() const {
        std::multiset<std::string> out;
        for (const auto& r : server.requests()) out.insert(qw::Json::parse(r.body).value("q", ""));
        return out;
    }
    Sandbox sb;
    TempDir bin_dir;
    StandInPopup popup{bin_dir.path};
    AnswerServer server{R"({"translatedText":"ok"})"};
};

// Action words typed at the same moment with no daemon running: each process either becomes
// the daemon or hands its word over; the ones that lose the race to become the daemon hand
// theirs to the winner. No word is lost, and exactly one daemon stays.
TEST(DaemonStart, EveryActionWordOfSimultaneousStartsIsCarriedOut) {
    constexpr int kStarts = 24;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DaemonCopy d;
        std::vector<qw::Child> starts;
        std::multiset<std::string> words;
        for (int i = 0; i < kStarts; ++i) {
            std::string text = "word-" + std::to_string(round) + "-" + std::to_string(i);
            words.insert(text);
            auto c = qw::spawn(d.command({"translate:" + text}));
            ASSERT_TRUE(c.ok()) << c.error().display();
            starts.push_back(std::move(*c));
        }
        // All but the daemon end, each with status 0.
        std::vector<bool> ended(kStarts, false);
        int running = kStarts;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (running > 1 && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < kStarts; ++i) {
                if (ended[i]) continue;
                if (auto st = starts[i].try_wait()) {
                    ended[i] = true;
                    --running;
                    EXPECT_EQ(st->code, 0) << i;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(running, 1);
        for (int i = 0; i < 150 && d.shown() < words.size(); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(d.texts(), words);
        // Each translation went all the way to the popup: none was cut short by its process leaving.
        EXPECT_EQ(d.shown(), words.size());
        EXPECT_EQ(round_trip(d.sb.socket(), "{\"cmd\":\"quit\"}\n"), "{\"data\":{\"quitting\":true},\"id\":null,\"ok\":true}\n");
        for (int i = 0; i < kStarts; ++i) {
            if (ended[i]) continue;
            auto st = starts[i].try_wait();
            for (int t = 0; t < 100 && !st; ++t) {
                std::this_thread::sleep_for(50ms);
                st = starts[i].try_wait();
            }
            EXPECT_TRUE(st.has_value()) << "the daemon did not quit";
            if (!st) {
                starts[i].kill(SIGKILL);
                starts[i].wait();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The runtime directory without XDG_RUNTIME_DIR

fs::path private_runtime_dir(const fs::path& tmp) { return tmp / ("quillwing-" + std::to_string(::getuid())); }

struct NoRuntimeDir {
    NoRuntimeDir() : tmp(sb.dir.path / "tmp") { fs::create_directories(tmp); }
    qw::SpawnOptions command(std::vector<std::string> args) const {
        qw::SpawnOptions o;
        o.argv = {bin_path("quillwing").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = sb.env;
        std::erase_if(o.env_set, [](const auto& kv) { return kv.first == "XDG_RUNTIME_DIR"; });
        o.env_set.emplace_back("TMPDIR", tmp.string());
        o.env_unset = {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "QUILLWING_LOG"};
        return o;
    }
    qw::RunOutput run(std::vector<std::string> args) const {
        auto r = qw::run_to_end(command(std::move(args)), "", std::chrono::seconds(20));
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(*r);
    }
    Sandbox sb;
    fs::path tmp;
};

TEST(RuntimeDirFallback, APrivateDirectoryThatEveryProgramFinds) {
    NoRuntimeDir n;
    fs::path dir = private_runtime_dir(n.tmp);
    Daemon d(n.sb, Daemon::Options{{{"TMPDIR", n.tmp.string()}}, false, std::nullopt, {"XDG_RUNTIME_DIR"}});
    ASSERT_TRUE(d.wait_log("IPC socket 已就绪 path=" + (dir / "quillwing.sock").string(), 60s)) << d.log();
    struct stat st{};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_FALSE(fs::exists(fs::symlink_status(n.tmp / "quillwing.sock")));
    EXPECT_EQ(round_trip(dir / "quillwing.sock", kPing), kPong);

    // The command line computes the same path: it finds the daemon, it does not become one.
    auto probe = n.run({});
    EXPECT_EQ(probe.status.code, 0);
    EXPECT_EQ(probe.out, "Quillwing is already running\n");
    auto word = n.run({"quit"});
    EXPECT_EQ(word.status.code, 0);
    EXPECT_EQ(word.out, "Command sent: quit\n");
    auto ended = d.wait_exit(10s);
    ASSERT_TRUE(ended.has_value()) << "the word did not reach the daemon";
    EXPECT_EQ(ended->code, 0);
}

// Another local user can create the name first in the shared temporary directory: the
// daemon then refuses to start, with a message that says why, instead of running deaf.
TEST(RuntimeDirFallback, ADirectoryThatIsNotPrivatelyOursIsRefused) {
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a regular file", [](const fs::path& dir) { write_text(dir, "x"); }, "not a directory"},
        {"a socket",
         [](const fs::path& dir) {
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, dir.c_str());
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);
         },
         "not a directory"},
        {"a link to a private directory",
         [](const fs::path& dir) {
             fs::path target = dir.parent_path() / "elsewhere";
             fs::create_directory(target);
             fs::permissions(target, fs::perms::owner_all);
             fs::create_directory_symlink(target, dir);
         },
         "not a directory"},
        {"a directory open to others",
         [](const fs::path& dir) {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::all);
         },
         "mode 0777"},
        {"a directory of another user", [&](const fs::path& dir) {
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all);
             ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         "owned by uid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoRuntimeDir n;
        fs::path dir = private_runtime_dir(n.tmp);
        c.plant(dir);
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"translate:x"}}) {
            auto r = n.run(args);
            EXPECT_EQ(r.status.code, 1) << r.out;
            EXPECT_NE(r.err.find("Error: 运行时目录不可用（须为本用户所有、权限 0700 的目录）: " + dir.string()), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(n.tmp / "quillwing.sock")));
    }
}

// ---------------------------------------------------------------------------------------
// What an earlier process left behind

// A descriptor the daemon's own parent left open (and not close-on-exec) must not reach
// the programs the daemon starts: a long-lived child would hold it open for good.
TEST(DaemonStart, InheritedDescriptorsDoNotReachItsChildren) {
    Sandbox sb;
    StandIns bin(sb.dir.path / "bin");
    fs::path seen = sb.dir.path / "seen";
    // Stands in for xdg-open: records whether descriptor 57 is open in it.
    bin.add("xdg-open", "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi >\"" + seen.string() +
                            ".tmp\"\nmv \"" + seen.string() + ".tmp\" \"" + seen.string() + "\"\n");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::dup2(p[1], 57), 57);  // no close-on-exec: the daemon inherits it
    ::close(p[0]);
    ::close(p[1]);
    std::optional<Daemon> d;
    d.emplace(sb, Daemon::Options{{{"PATH", bin.path_with_system()}}, false});
    ::close(57);
    ASSERT_TRUE(d->wait_log("IPC socket 已就绪", 60s)) << d->log();
    // Checked first in the daemon itself: the descriptor came through.
    EXPECT_TRUE(fs::exists(fs::path("/proc") / std::to_string(d->pid()) / "fd" / "57"));
    EXPECT_EQ(d->request("{\"cmd\":\"open_config\"}\n"), "{\"data\":{\"opened\":true},\"id\":null,\"ok\":true}\n");
    for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(read_text(seen), "closed\n");
}

// A daemon killed in the middle of a save leaves its temporary copy of config.toml (keys
// included) beside it; the next daemon removes such copies of this user, and nothing else.
TEST(DaemonStart, StaleConfigCopiesAreRemoved) {
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Sandbox sb;
    fs::path dir = sb.config_file().parent_path();
    write_text(sb.config_file(), libre_config("http://127.0.0.1:9"));
    auto age = [](const fs::path& p, int seconds) {
        utimbuf t{::time(nullptr) - seconds, ::time(nullptr) - seconds};
        ASSERT_EQ(::utime(p.c_str(), &t), 0);
    };
    struct Case {
        const char* name;
        int age_seconds;
        bool other_user;
        bool removed;
    };
    const Case cases[] = {
        {".config.toml.tmp-a1B2c3", 3600, false, true},
        {".config.toml.tmp-zZ9yY8", 120, false, true},
        {".config.toml.tmp-fresh1", 0, false, false},    // may be a save still under way
        {".config.toml.tmp-Nob0dy", 3600, true, false},  // not ours
        // The user's own files beside the configuration, however old.
        {".config.toml.backup", 3600, false, false},
        {".config.toml.a1B2c3", 3600, false, false},
        {".config.toml.bak", 3600, false, false},
        {".config.toml.tmp-toolong1", 3600, false, false},
        {".config.toml.tmp-a.b-c~", 3600, false, false},
        {".favorites.jsonl.tmp-a1B2c3", 3600, false, false},
    };
    for (const auto& c : cases) {
        fs::path p = dir / c.name;
        write_text(p, "api_key = \"secret\"\n");
        if (c.other_user) {
            ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        age(p, c.age_seconds);
    }
    Daemon d(sb);
    ASSERT_TRUE(d.wait_log("IPC socket 已就绪", 60s)) << d.log();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_EQ(d.request(kPing), kPong);
}

}  // namespace
