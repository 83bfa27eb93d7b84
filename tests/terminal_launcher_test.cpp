// The terminal launcher, called in-process: which emulator it picks and the argument list it
// starts it with (stand-in emulators on PATH record what they got), window mode's reaping,
// resident mode's one terminal, and which pid files it trusts (real processes of this user
// and of the user nobody).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "engine.hpp"
#include "terminal.hpp"
#include "support/dbus_bus.hpp"
#include "support/draining_runtime.hpp"
#include "support/terminal_stand_in.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using qwtest::StandInTerminals;
using qwtest::StartRecord;
namespace fs = std::filesystem;

const std::string kTitle = "Quillwing TUI";

// Sets or clears an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // The old value is captured at construction, so old_ stays empty only when the variable was
    // unset; the destructor can then tell an unset variable from an empty one.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // An empty optional unsets the variable; a value overwrites, since setenv is called with
    // overwrite 1.
    void set(const std::optional<std::string>& v) const {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the fixture passes string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A live process started by the test; killed and reaped when dropped. `final_exe` names the
// program it ends up running after its starters have replaced themselves.
struct LiveProcess {
    // When final_exe is given, the /proc/<pid>/exe link is polled (up to eventually's 8 s default)
    // until its file name matches. kTuiLike starts bash, which execs sleep, so waiting for "sleep"
    // means later /proc checks see the final program rather than bash. A failed read yields an
    // empty path, whose file name never matches, so polling just goes on.
    explicit LiveProcess(std::vector<std::string> argv, const std::string& final_exe = "") {
        qw::SpawnOptions o;
        o.argv = std::move(argv);
        o.null_stdout = true;
        o.null_stderr = true;
        auto c = qw::spawn(o);
        if (!c) throw std::runtime_error(c.error().display());
        child = std::move(c).value();
        if (!final_exe.empty() && !qwtest::eventually([&] {
                std::error_code ec;
                return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec).filename() == final_exe;
            }))
            throw std::runtime_error(final_exe + " did not start");
    }
    // Killing and then waiting reaps the child, so no zombie holds its pid while later cases
    // inspect /proc.
    ~LiveProcess() {
        child.kill(SIGKILL);
        child.wait();
    }
    // Converted to the unsigned 32-bit type that the launcher's pid functions take and return.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
    qw::Child child;
};

// Processes whose command line names a terminal UI, or not.
const std::vector<std::string> kTuiLike = {"/usr/bin/bash", "-c", "exec -a quillwing-tui /usr/bin/sleep 60"};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        sb.apply_to_process();
        path.set(terms.bin().string());
        terminal.set(std::nullopt);
        resident_var.set(std::nullopt);
        set_mode("window");
    }
    void TearDown() override {
        terms.stop();
        // The resident terminal's handle goes first, while the stand-ins wind down.
        state.reset();
    }

    // Rewrites the whole config file; the mode goes verbatim between TOML quotes, so modes with
    // blanks reach the launcher unchanged.
    void set_mode(const std::string& mode) const {
        qwtest::write_text(sb.config_file(), "target_lang = \"en\"\n\n[tui]\nlaunch_mode = \"" + mode + "\"\n");
    }
    // A true Status means the launch succeeded; otherwise error().display() carries the message
    // the tests compare.
    qw::Status launch(bool settings, bool with_selection) {
        return qw::launch_tui(*state, rt.executor(), settings, with_selection);
    }
    // The pid file tui_pid_alive consults lives in the sandbox runtime folder, so writing here
    // steers its answer.
    fs::path pid_file() const { return sb.runtime_dir / "quillwing-tui.pid"; }

    // Emulator stand-ins still running as children of this process (zombies excluded).
    size_t running_terminals(const StandInTerminals& in) const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string stat = qwtest::read_text(e.path() / "stat");
            // The process name sits in parentheses and may itself contain ')' and blanks, so the
            // last ')' is taken. For "42 (a) b) S 7 ..." the state 'S' is at close+2 and the
            // parent pid starts at close+4.
            size_t close = stat.rfind(')');
            // An entry whose stat has no ')' or ends too soon to hold a state and parent pid is
            // skipped.
            if (close == std::string::npos || stat.size() < close + 4 || stat[close + 2] == 'Z') continue;
            std::istringstream fields(stat.substr(close + 4));
            pid_t ppid = 0;
            fields >> ppid;
            if (ppid == ::getpid() &&
                qwtest::read_text(e.path() / "cmdline").find(in.bin().string()) != std::string::npos)
                ++n;
        }
        return n;
    }

    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    // Built from dir.path, so dir must be declared before it; members are constructed in
    // declaration order.
    StandInTerminals terms{dir.path / "terms"};
    // The guards capture the environment before SetUp changes it and restore it when the fixture
    // is destroyed.
    EnvGuard path{"PATH"}, terminal{"TERMINAL"}, resident_var{"QUILLWING_TUI_RESIDENT"};
    qwtest::DrainingRuntime rt;
    // Tests replace this with a fresh state to drop any resident terminal handle the launcher
    // kept.
    std::shared_ptr<qw::EngineState> state = std::make_shared<qw::EngineState>();
};

// Emulator arguments, then the program name, then its flags: with_tui({"-e"}, {"--settings"})
// gives {"-e", "quillwing-tui", "--settings"}.
std::vector<std::string> with_tui(std::vector<std::string> args, std::vector<std::string> flags) {
    args.push_back("quillwing-tui");
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
}

TEST_F(Launcher, EachEmulatorGetsItsOwnTitleAndExecuteArguments) {
    struct Case {
        std::string emulator;
        bool settings, with_selection;
        std::vector<std::string> args;  // after the program
    };
    // settings adds --settings and with_selection adds --with-selection, in that order when both
    // are set, as the xterm case shows; xdg-terminal-exec gets no title arguments at all.
    const Case cases[] = {
        {"konsole", false, true, with_tui({"-p", "tabtitle=" + kTitle, "--separate", "-e"}, {"--with-selection"})},
        {"kgx", true, false, with_tui({"--title", kTitle, "--window", "--"}, {"--settings"})},
        {"gnome-terminal", false, true, with_tui({"--title", kTitle, "--window", "--"}, {"--with-selection"})},
        {"xfce4-terminal", false, true, with_tui({"--title", kTitle, "-x"}, {"--with-selection"})},
        {"kitty", true, false, with_tui({"--title", kTitle, "-e"}, {"--settings"})},
        {"foot", false, true, with_tui({"--title", kTitle, "-e"}, {"--with-selection"})},
        {"alacritty", false, false, with_tui({"--title", kTitle, "-e"}, {})},
        {"wezterm", false, true, with_tui({"start", "--"}, {"--with-selection"})},
        {"xterm", true, true, with_tui({"-T", kTitle, "-e"}, {"--settings", "--with-selection"})},
        {"xdg-terminal-exec", false, true, with_tui({}, {"--with-selection"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.emulator);
        // Each case gets its own folder holding only its emulator, and PATH names just that
        // folder, so the launcher can find nothing else.
        StandInTerminals only(dir.path / c.emulator);
        fs::path program = only.install(c.emulator);
        path.set(only.bin().string());
        ASSERT_TRUE(launch(c.settings, c.with_selection));
        ASSERT_TRUE(only.wait_terminals(1));
        StartRecord r = only.terminals().front();
        EXPECT_EQ(r.program, program.string());
        EXPECT_EQ(r.args, c.args);
        EXPECT_EQ(r.stdin_target, "/dev/null");
        EXPECT_EQ(r.stdout_target, "/dev/null");
        EXPECT_EQ(r.stderr_target, "/dev/null");
        // In window mode the resident variable must be absent from every emulator's environment.
        EXPECT_EQ(r.resident, "<unset>");
    }
}

// The order checked: TERMINAL first, split into words whose first is looked up and whose others
// precede the emulator's own arguments; then xdg-terminal-exec; then the fallback list, where
// konsole beats xterm, alacritty and kitty and kgx beats gnome-terminal. Any unusable TERMINAL
// value falls through to xterm here.
TEST_F(Launcher, ChoosesFromTerminalThenXdgTerminalExecThenTheFallbackList) {
    fs::path elsewhere = dir.path / "elsewhere";
    StandInTerminals outside(elsewhere);
    fs::path foot_outside = outside.install("foot");
    // A directory named like an emulator, given as TERMINAL, checks that only regular files count.
    fs::path a_directory = dir.path / "kitty";
    fs::create_directories(a_directory);
    struct Case {
        const char* name;
        std::optional<std::string> terminal;
        std::vector<std::string> installed;
        std::string program;  // file name in the stand-in folder, or a whole path
        std::vector<std::string> args;
    };
    const std::vector<std::string> xterm_args = with_tui({"-T", kTitle, "-e"}, {"--with-selection"});
    const Case cases[] = {
        {"fallback order", std::nullopt, {"xterm", "alacritty", "kitty", "konsole"}, "konsole",
         with_tui({"-p", "tabtitle=" + kTitle, "--separate", "-e"}, {"--with-selection"})},
        {"kgx before gnome-terminal", std::nullopt, {"gnome-terminal", "kgx"}, "kgx",
         with_tui({"--title", kTitle, "--window", "--"}, {"--with-selection"})},
        {"xdg-terminal-exec before the list", std::nullopt, {"konsole", "xdg-terminal-exec"}, "xdg-terminal-exec",
         with_tui({}, {"--with-selection"})},
        {"TERMINAL before all, with its words", "xterm -fa Mono", {"konsole", "xdg-terminal-exec", "xterm"}, "xterm",
         with_tui({"-fa", "Mono", "-T", kTitle, "-e"}, {"--with-selection"})},
        {"TERMINAL with an option of kitty", "kitty --single-instance", {"kitty", "xterm"}, "kitty",
         with_tui({"--single-instance", "--title", kTitle, "-e"}, {"--with-selection"})},
        {"TERMINAL split at any white space", "kitty\u3000-o\tfont_size=9\n", {"kitty"}, "kitty",
         with_tui({"-o", "font_size=9", "--title", kTitle, "-e"}, {"--with-selection"})},
        {"TERMINAL with a path", foot_outside.string(), {"xterm"}, foot_outside.string(),
         with_tui({"--title", kTitle, "-e"}, {"--with-selection"})},
        {"TERMINAL not found", "nosuch-terminal --flag", {"xterm"}, "xterm", xterm_args},
        {"TERMINAL a path not found", (dir.path / "none" / "foot").string(), {"xterm"}, "xterm", xterm_args},
        {"TERMINAL a directory", a_directory.string(), {"xterm"}, "xterm", xterm_args},
        {"TERMINAL empty", "", {"xterm"}, "xterm", xterm_args},
        {"TERMINAL blank", " \t ", {"xterm"}, "xterm", xterm_args},
    };
    // Numbers the case folders, so records from earlier cases never mix with later ones.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInTerminals here(dir.path / ("case" + std::to_string(n++)));
        for (const auto& name : c.installed) here.install(name);
        path.set(here.bin().string());
        terminal.set(c.terminal);
        ASSERT_TRUE(launch(false, true));
        // The stand-in outside PATH records into its own folder.
        const StandInTerminals& recorder = c.program.find('/') != std::string::npos ? outside : here;
        ASSERT_TRUE(recorder.wait_terminals(1));
        StartRecord r = recorder.terminals().back();
        // A program with a slash is expected as that whole path; a bare name is expected inside
        // this case's folder.
        EXPECT_EQ(r.program, c.program.find('/') != std::string::npos ? c.program : (here.bin() / c.program).string());
        EXPECT_EQ(r.args, c.args);
    }
}

// find_executable accepts a regular file reached through PATH or a slashed name, following links
// and ignoring the execute bit; dangling links and directories are refused, and an unset PATH
// finds nothing, not even sh.
TEST_F(Launcher, FindExecutableWantsARegularFileAndIgnoresThePermission) {
    fs::path d = dir.path / "tools";
    fs::create_directories(d / "a-directory");
    qwtest::write_text(d / "plain", "not executable\n");
    fs::permissions(d / "plain", fs::perms::owner_read);
    fs::create_symlink(d / "plain", d / "link");
    fs::create_symlink(d / "missing", d / "dangling");
    struct Case {
        std::optional<std::string> path_var;
        std::string name;
        std::optional<std::string> found;
    };
    const std::string ds = d.string();
    const Case cases[] = {
        {"/nonexistent:" + ds, "plain", ds + "/plain"},
        {ds, "link", ds + "/link"},
        {ds, "dangling", std::nullopt},
        {ds, "a-directory", std::nullopt},
        {std::nullopt, "sh", std::nullopt},
        {"", "sh", std::nullopt},  // an empty PATH is one entry: the current directory
        {std::nullopt, ds + "/plain", ds + "/plain"},
        {std::nullopt, ds + "/a-directory", std::nullopt},
        {"/nonexistent::" + ds, "plain", "./plain"},
    };
    fs::path cwd = fs::current_path();
    // The working folder becomes the tools folder so that empty PATH entries, which mean the
    // current folder, find "plain"; with "::" the result stays relative as "./plain".
    fs::current_path(d);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_var.value_or("<unset>") + " " + c.name);
        path.set(c.path_var);
        EXPECT_EQ(qw::find_executable(c.name), c.found);
    }
    fs::current_path(cwd);
}

TEST_F(Launcher, LaunchFailuresSayWhy) {
    // Nothing on PATH at all.
    auto none = launch(false, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "未找到可用的终端模拟器（可设置 $TERMINAL）");

    // Found (a regular file) but not startable.
    fs::path foot = dir.path / "broken" / "foot";
    qwtest::write_text(foot, "#!/bin/sh\n");
    // Without the execute bit the file is still found, since lookup ignores permissions, but
    // starting it fails with EACCES, which the message reports with the path.
    fs::permissions(foot, fs::perms::owner_read | fs::perms::owner_write);
    terminal.set(foot.string() + " --extra");
    for (const char* mode : {"window", "resident"}) {
        SCOPED_TRACE(mode);
        set_mode(mode);
        auto r = launch(false, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "启动终端 " + foot.string() + " 失败: Permission denied (os error 13)");
        // A failed start in resident mode must leave no resident handle behind.
        EXPECT_FALSE(state->resident_tui.value.has_value());
    }
}

TEST_F(Launcher, WithoutAnyEmulatorEvenARunningResidentTerminalUiIsNotRaised) {
    // The bus and the stand-in KWin start from the system's programs.
    path.set("/usr/bin:/bin");
    qwtest::PrivateBus bus;
    qwtest::KwinStandIn kwin(bus, qw::Json{{"id", 3}});
    path.set(terms.bin().string());
    EnvGuard session("DBUS_SESSION_BUS_ADDRESS");
    session.set(bus.address());
    set_mode("resident");
    LiveProcess tui(kTuiLike, "sleep");
    qwtest::write_text(pid_file(), std::to_string(tui.pid()));
    // A live terminal UI is named by a trusted pid file, yet the launch must still fail for want
    // of an emulator.
    ASSERT_TRUE(qw::tui_pid_alive().alive);
    auto r = launch(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "未找到可用的终端模拟器（可设置 $TERMINAL）");
    // A raise would reach KWin 180 ms after the launch.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(kwin.all_calls().empty()) << kwin.dump();
}

TEST_F(Launcher, WindowModeStartsANewTerminalEveryTimeAndReapsIt) {
    terms.install("foot");
    // A daemon started from a resident terminal UI carries the variable; window terminals must not.
    resident_var.set("1");
    ASSERT_TRUE(launch(false, true));
    ASSERT_TRUE(launch(true, false));
    ASSERT_TRUE(terms.wait_terminals(2));
    auto records = terms.terminals();
    // Two launches in window mode give two separate terminals with distinct pids; the set
    // comparison ignores which launch finished first.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].pid, records[1].pid);
    std::set<std::vector<std::string>> got{records[0].args, records[1].args};
    std::set<std::vector<std::string>> want{with_tui({"--title", kTitle, "-e"}, {"--with-selection"}),
                                            with_tui({"--title", kTitle, "-e"}, {"--settings"})};
    EXPECT_EQ(got, want);
    for (const auto& r : records) {
        EXPECT_EQ(r.resident, "<unset>");
        // Ended at once: reaped by its own thread, no zombie left behind.
        EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(r.pid); }, 10s)) << r.pid;
    }
}

TEST_F(Launcher, WindowModeWaitsForItsTerminalOnAThreadOfItsOwn) {
    // The kernel keeps 15 bytes of "tui-window-reaper".
    auto reapers = [] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/task"))
            n += qwtest::read_text(e.path() / "comm") == "tui-window-reap\n";
        return n;
    };
    terms.install("foot");
    terms.install_tui();
    terms.run_tui();
    ASSERT_TRUE(launch(false, true));
    ASSERT_TRUE(terms.wait_tuis(1));
    EXPECT_EQ(reapers(), 1u);
    pid_t terminal = terms.terminals().front().pid;
    EXPECT_FALSE(qwtest::process_gone(terminal));
    terms.stop();
    EXPECT_TRUE(qwtest::eventually([&] { return qwtest::process_gone(terminal) && reapers() == 0; }, 10s));
}

// The mode is compared ignoring ASCII case only, with no trimming: leading or trailing blanks,
// extra letters and the empty string all give window mode.
TEST_F(Launcher, LaunchModeResidentIgnoresAsciiCaseOnly) {
    terms.install("foot");
    struct Case {
        const char* mode;
        const char* resident;
    };
    const Case cases[] = {
        {"resident", "1"}, {"RESIDENT", "1"}, {"ReSiDeNt", "1"},
        {"resident ", "<unset>"}, {" resident", "<unset>"}, {"residentx", "<unset>"},
        {"window", "<unset>"}, {"", "<unset>"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.mode + "'");
        set_mode(c.mode);
        // A fresh state per case keeps an earlier resident handle from turning the launch into a
        // raise; n counts starts so far.
        state = std::make_shared<qw::EngineState>();
        ASSERT_TRUE(launch(false, true));
        ASSERT_TRUE(terms.wait_terminals(++n));
        EXPECT_EQ(terms.terminals().back().resident, c.resident);
    }
}

TEST_F(Launcher, ResidentModeStartsOneTerminalThenRaisesItInsteadOfAnother) {
    set_mode("resident");
    // Found through the pid file, and (without one) through the handle kept from the start.
    for (bool pid_file_written : {true, false}) {
        SCOPED_TRACE(pid_file_written ? "pid file" : "kept handle");
        StandInTerminals here(dir.path / (pid_file_written ? "with" : "without"));
        here.install("foot");
        here.install_tui();
        here.run_tui();
        here.write_pid_file(pid_file_written);
        path.set(here.bin().string());
        state = std::make_shared<qw::EngineState>();

        ASSERT_TRUE(launch(false, true));
        ASSERT_TRUE(here.wait_tuis(1));
        StartRecord term = here.terminals().front();
        EXPECT_EQ(term.resident, "1");
        EXPECT_EQ(here.tuis().front().resident, "1");
        if (pid_file_written) {
            ASSERT_TRUE(qwtest::eventually([&] { return qw::tui_pid_alive().alive; }));
        }

        ASSERT_TRUE(launch(true, false));
        ASSERT_TRUE(launch(false, true));
        // Two more launches must raise the existing terminal; the pause lets any late extra start
        // show up in the records.
        EXPECT_EQ(running_terminals(here), 1u);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(here.terminals().size(), 1u);
        EXPECT_EQ(here.tuis().size(), 1u);

        // The user closes it: the next launch finds the handle ended and starts a new one.
        ASSERT_TRUE(here.stop_and_wait());
        ASSERT_TRUE(qwtest::eventually([&] { return running_terminals(here) == 0 && !fs::exists(pid_file()); }));
        here.resume();
        ASSERT_TRUE(launch(false, true));
        ASSERT_TRUE(here.wait_terminals(2));
        EXPECT_NE(here.terminals().back().pid, term.pid);
        EXPECT_TRUE(qwtest::process_gone(term.pid)) << "the ended terminal was not reaped";
        ASSERT_TRUE(here.stop_and_wait());
        state.reset();
    }
}

TEST_F(Launcher, TwoLaunchesAtOnceStartOneResidentTerminal) {
    terms.install("foot");
    terms.install_tui();
    terms.run_tui();
    set_mode("resident");
    constexpr int kLaunches = 8;
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kLaunches) std::this_thread::yield();
            if (!launch(i % 2 == 0, i % 2 == 1)) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(running_terminals(terms), 1u);
    ASSERT_TRUE(terms.wait_tuis(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(terms.terminals().size(), 1u);
}

// Which pid files name a running terminal UI.
TEST_F(Launcher, PidFileIsTrustedOnlyWhenItAndItsProcessAreThisUsers) {
    // Cases that chown the pid file or start a process as another user run only as root.
    const bool root = ::geteuid() == 0;
    LiveProcess tui(kTuiLike, "sleep");
    // The trailing ':' keeps the shell running sleep as a child, so this pid's command line keeps
    // "quillwing" and "tui" as separate arguments.
    LiveProcess joined({"/bin/sh", "-c", "/usr/bin/sleep 60; :", "quillwing", "tui"});
    LiveProcess upper({"/bin/sh", "-c", "/usr/bin/sleep 60; :", "Quillwing", "TUI"});
    LiveProcess other({"/usr/bin/sleep", "60"});
    // Bash's $'...' quoting puts byte 0xff between the words, making argv[0] invalid UTF-8.
    LiveProcess invalid({"/usr/bin/bash", "-c", "exec -a $'quillwing\\xff-tui' /usr/bin/sleep 60"}, "sleep");
    std::uint32_t gone = 0;
    {
        // Waited for and then dropped, so its pid names no running process by the time the case
        // uses it.
        LiveProcess ended({"/usr/bin/true"});
        ended.child.wait();
        gone = static_cast<std::uint32_t>(ended.pid());
    }
    std::optional<LiveProcess> nobodys;
    if (root)
        nobodys.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                                 "--clear-groups", "/usr/bin/bash", "-c",
                                                 "exec -a quillwing-tui /usr/bin/sleep 60"},
                        "sleep");

    enum class Kind { Own, OtherOwner, Link, SecondName, Fifo, Missing };
    struct Case {
        const char* name;
        Kind kind;
        std::string content;
        bool alive;
        std::uint32_t pid;
        bool needs_root = false;
    };
    const std::string tp = std::to_string(tui.pid());
    // From these cases, pid is reported for a running process of this user even when it is no
    // terminal UI, and is 0 for a gone process, unparsable or 32-bit-overflowing content, an
    // untrusted file, or another user's process.
    const std::vector<Case> cases = {
        {"a running terminal UI", Kind::Own, tp, true, tui.pid()},
        {"with blanks and a line end", Kind::Own, " \t" + tp + "\n", true, tui.pid()},
        {"the two words in separate arguments", Kind::Own, std::to_string(joined.pid()), true, joined.pid()},
        {"invalid UTF-8 between the words", Kind::Own, std::to_string(invalid.pid()), true, invalid.pid()},
        {"case matters", Kind::Own, std::to_string(upper.pid()), false, upper.pid()},
        {"pid reused by another program", Kind::Own, std::to_string(other.pid()), false, other.pid()},
        {"process gone", Kind::Own, std::to_string(gone), false, 0},
        {"not a number", Kind::Own, "12ab", false, 0},
        {"empty", Kind::Own, "", false, 0},
        {"beyond 32 bits", Kind::Own, "4294967296", false, 0},
        {"no file", Kind::Missing, "", false, 0},
        {"a link to a file of this user", Kind::Link, tp, false, 0},
        // Only read: a second name changes nothing that the launcher does.
        {"a file of this user with a second name", Kind::SecondName, tp, true, tui.pid()},
        {"a named pipe", Kind::Fifo, "", false, 0},
        {"a file of another owner", Kind::OtherOwner, tp, false, 0, true},
        {"a terminal UI of another user", Kind::Own, nobodys ? std::to_string(nobodys->pid()) : "", false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;  // chown and setpriv need root
        // Cleared before each case so one kind never carries over; mkfifo and the link calls need
        // the path absent.
        fs::remove(pid_file());
        fs::path target = dir.path / "elsewhere.pid";
        switch (c.kind) {
        case Kind::Own: qwtest::write_text(pid_file(), c.content); break;
        case Kind::OtherOwner:
            qwtest::write_text(pid_file(), c.content);
            // Gives the file to uid and gid 65534, which only root may do.
            ASSERT_EQ(::chown(pid_file().c_str(), 65534, 65534), 0);
            break;
        case Kind::Link:
            qwtest::write_text(target, c.content);
            fs::create_symlink(target, pid_file());
            break;
        case Kind::SecondName:
            // The target starts afresh, since the link case earlier created it.
            fs::remove(target);
            qwtest::write_text(target, c.content);
            fs::create_hard_link(target, pid_file());
            break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(pid_file().c_str(), 0600), 0); break;
        case Kind::Missing: break;
        }
        qw::TuiPidCheck got = qw::tui_pid_alive();
        EXPECT_EQ(got.alive, c.alive);
        EXPECT_EQ(got.pid, c.pid);
    }
}

// When the pid file cannot be trusted, resident mode must start a new terminal, still marked
// resident, instead of raising the named process.
TEST_F(Launcher, ResidentModeStartsATerminalWhenThePidFileCannotBeTrusted) {
    terms.install("foot");
    set_mode("resident");
    LiveProcess other({"/usr/bin/sleep", "60"});
    LiveProcess tui(kTuiLike, "sleep");
    struct Case {
        const char* name;
        std::string content;
        bool other_owner;
    };
    std::vector<Case> cases = {{"pid reused by another program", std::to_string(other.pid()), false}};
    if (::geteuid() == 0) cases.push_back({"planted by another user", std::to_string(tui.pid()), true});
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<qw::EngineState>();
        fs::remove(pid_file());
        qwtest::write_text(pid_file(), c.content);
        if (c.other_owner) {
            ASSERT_EQ(::chown(pid_file().c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(launch(false, true));
        ASSERT_TRUE(terms.wait_terminals(++n));
        EXPECT_EQ(terms.terminals().back().resident, "1");
    }
}

TEST_F(Launcher, ParentPidIsReadPastTheProcessName) {
    // parent_pid must read the field after the last ')' in the stat file.
    EXPECT_EQ(qw::parent_pid(static_cast<std::uint32_t>(::getpid())), static_cast<std::uint32_t>(::getppid()));
    // A program name with blanks and parentheses, as the kernel shows it in the stat file.
    fs::path odd = dir.path / "x) 1 2 (y";
    fs::copy_file("/usr/bin/sleep", odd);
    fs::permissions(odd, fs::perms::owner_all);
    LiveProcess p({odd.string(), "60"});
    // Confirms the kernel shows the full odd name, so the case really exercises the hard parse.
    ASSERT_NE(qwtest::read_text("/proc/" + std::to_string(p.pid()) + "/stat").find("(x) 1 2 (y)"), std::string::npos);
    EXPECT_EQ(qw::parent_pid(p.pid()), static_cast<std::uint32_t>(::getpid()));
    // Pid 0 has no /proc entry, so no parent is reported.
    EXPECT_EQ(qw::parent_pid(0), std::nullopt);
}

}  // namespace
