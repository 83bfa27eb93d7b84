// The real quillwing-popup on Qt's offscreen platform, fed through its standard input: the
// line rules of the command stream, the log lines and the orderly end at end of input or
// at invalid UTF-8. Whether a "show" line was taken shows in the log line of the hide after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Log lines the tests look for in standard error: READY at start, HIDDEN when a shown window is
// hidden, and EXITED as the prefix of the last line, which is followed by a number of
// milliseconds.
const std::string READY = "quillwing_popup::popup: 弹窗进程已就绪，等待显示指令";
const std::string HIDDEN = "quillwing_popup::popup: 弹窗已隐藏，保留进程等待下一次划词";
const std::string EXITED = "quillwing_popup::popup: 弹窗进程退出 elapsed_ms=";

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes one byte past each match, so overlapping matches are counted too.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

struct OffscreenPopup {
    qwtest::Sandbox sb;
    qw::SpawnOptions options() const {
        qw::SpawnOptions o;
        o.argv = {qwtest::bin_path("quillwing-popup").string()};
        o.env_set = sb.env;
        o.env_set.emplace_back("QT_QPA_PLATFORM", "offscreen");
        // These are unset so the parent's log level and displays cannot leak in; the log test and
        // the no-display test depend on this.
        o.env_unset = {"QUILLWING_LOG", "WAYLAND_DISPLAY", "DISPLAY"};
        return o;
    }
    // If the run itself fails, it throws and the test fails; a timeout still returns normally,
    // with timed_out set.
    qw::RunOutput run(std::string_view input) {
        auto r = qw::run_to_end(options(), input, 30s);
        if (!r) throw std::runtime_error(r.error().display());
        return std::move(r).value();
    }
};

TEST(PopupStdin, EndOfInputAtOnceLogsReadyAndExitWithStatusZero) {
    OffscreenPopup p;
    auto r = p.run("");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(r.out.empty());  // nothing on standard output, ever
    // The whole of standard error must be exactly two INFO lines, each starting with a timestamp
    // ending in Z: READY, then EXITED followed by its digits.
    std::regex lines("^\\S+Z  INFO " + READY + "\n\\S+Z  INFO " + EXITED + "[0-9]+\n$");
    EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;
}

// `depth` objects nested in one another: {"a":{"a":...{}...}}.
std::string nested(size_t depth) {
    // For example, depth 3 adds two openers, then {}, then two closers, giving {"a":{"a":{}}};
    // depth 1 gives {}.
    std::string out;
    for (size_t i = 1; i < depth; ++i) out += R"({"a":)";
    out += "{}";
    out.append(depth - 1, '}');
    return out;
}

TEST(PopupStdin, LineRulesDecideWhichCommandsRun) {
    struct Case {
        const char* name;
        std::string input;
        size_t hidden_logs;  // one per "show" that was taken and then hidden
    };
    const std::string show = R"({"kind":"show"})";
    const std::string hide = R"({"kind":"hide"})";
    // With nested(126) the innermost object sits at level 127 and the show is taken; with
    // nested(127) it sits at level 128 and the line is dropped. In the 60,000-deep cases the deep
    // line is followed by a plain show, so one hidden log only proves the program survived and
    // kept reading.
    const Case cases[] = {
        {"plain lines", show + "\n" + hide + "\n", 1},
        {"CRLF line ends", show + "\r\n" + hide + "\r\n", 1},
        {"last line without a line end", show + "\n" + hide, 1},
        {"Unicode white space around the value", "\u3000\u00a0 " + show + "\t\u2003\n" + hide + "\n", 1},
        {"blank lines between", "\n   \n" + show + "\n\r\n\u3000\n" + hide + "\n", 1},
        {"two values on one line", show + " " + show + "\n" + hide + "\n", 0},
        {"a value followed by text", show + " x\n" + hide + "\n", 0},
        {"kind in another letter case", R"({"kind":"SHOW"})" "\n" + hide + "\n", 0},
        {"kind not a string", R"({"kind":["show"]})" "\n" + hide + "\n", 0},
        {"an array", R"(["show"])" "\n" + hide + "\n", 0},
        {"fields of the wrong type still show", R"({"kind":"show","fields":[1]})" "\n" + hide + "\n", 1},
        {"a hide while hidden logs nothing", hide + "\n" + hide + "\n", 0},
        {"two shows and hides", show + "\n" + hide + "\n" + show + "\n" + hide + "\n", 2},
        {"a show split over reads is one line", show + "\n" + std::string(200'000, ' ') + "\n" + hide + "\n", 1},
        // JSON text never holds a NUL: the value does not end the line there.
        {"a show followed by NUL and more", show + std::string("\0{}x", 4) + "\n" + hide + "\n", 0},
        {"a show followed by NUL alone", show + std::string(1, '\0') + "\n" + hide + "\n", 0},
        {"a show followed by a control character", show + "\x01x\n" + hide + "\n", 0},
        // The socket's nesting limit: the message object is level 1, fields level 2.
        {"fields nested to the limit", R"({"kind":"show","fields":)" + nested(126) + "}\n" + hide + "\n", 1},
        {"fields nested past the limit", R"({"kind":"show","fields":)" + nested(127) + "}\n" + hide + "\n", 0},
        {"a show with fields nested 60,000 deep", R"({"kind":"show","fields":)" + nested(60'000) + "}\n" + show +
                                                      "\n" + hide + "\n", 1},
        {"an ignored kind with fields nested 60,000 deep",
         R"({"kind":"none","fields":)" + nested(60'000) + "}\n" + show + "\n" + hide + "\n", 1},
        {"an array nested 60,000 deep", std::string(60'000, '[') + std::string(60'000, ']') + "\n" + show + "\n" +
                                            hide + "\n", 1},
    };
    // Each case starts a new process, so no state is carried from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OffscreenPopup p;
        auto r = p.run(c.input);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status.code, 0) << r.err;
        // A show that was not taken leaves the following hide to arrive while hidden, and that
        // hide logs nothing, so the count of hidden lines equals the number of shows taken.
        EXPECT_EQ(count(r.err, HIDDEN), c.hidden_logs) << r.err;
        EXPECT_EQ(count(r.err, EXITED), 1u) << r.err;
        // Commands posted before the end run before the exit.
        if (c.hidden_logs > 0) {
            // The last hidden line must come before the exit line.
            EXPECT_LT(r.err.rfind(HIDDEN), r.err.find(EXITED));
        }
    }
}

TEST(PopupStdin, InvalidUtf8EndsTheProgramEvenWithTheInputStillOpen) {
    OffscreenPopup p;
    qw::SpawnOptions o = p.options();
    o.pipe_stdin = true;
    o.pipe_stderr = true;
    auto child = qw::spawn(o);
    ASSERT_TRUE(child.ok());
    std::string input = std::string(R"({"kind":"show"})") + "\n" + R"({"kind":"hide"})" + "\n" +
                        "{\"kind\":\"show\",\"fields\":{\"status_text\":\"\xff\"}}\n" + R"({"kind":"show"})" + "\n" +
                        R"({"kind":"hide"})" + "\n";
    // Standard input is never closed here, so end of input cannot be what stops the program.
    ASSERT_EQ(::write(child->stdin_fd().get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The write end stays open: only the invalid line can end the program.
    std::string err;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        pollfd pfd{child->stderr_fd().get(), POLLIN, 0};
        // The 200 ms timeout makes the loop wake up regularly to check the deadline, even when the
        // child writes nothing.
        ASSERT_GE(::poll(&pfd, 1, 200), 0);
        if (pfd.revents) {
            ssize_t n = ::read(child->stderr_fd().get(), buf, sizeof buf);
            // A read of zero, which comes after the child exits and closes standard error, or a
            // read error ends the loop.
            if (n <= 0) break;
            err.append(buf, static_cast<size_t>(n));
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still running: " << err;
    }
    auto status = child->wait();
    EXPECT_EQ(status.code, 0) << err;
    // The single hidden line comes from the first show and hide; the show and hide after the
    // invalid line would have added a second one.
    EXPECT_EQ(count(err, HIDDEN), 1u) << err;  // the lines after the invalid one never ran
    EXPECT_EQ(count(err, EXITED), 1u) << err;
}

TEST(PopupStdin, LogLevelAndColoursComeFromTheEnvironment) {
    struct Case {
        const char* level;
        const char* no_color;
        bool info_shown;
        bool coloured;
    };
    // Level names are matched in any letter case. Both ERROR and warn suppress INFO lines. A
    // NO_COLOR value of "1" or "yes" turns colour off, while an empty or unset value leaves it on.
    const Case cases[] = {
        {"ERROR", "1", false, false},
        {"warn", "", false, true},
        {"Info", nullptr, true, true},
        {"verbose", "yes", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.level) + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
        OffscreenPopup p;
        qw::SpawnOptions o = p.options();
        // Any NO_COLOR from the sandbox is dropped and the inherited one unset, so that only the
        // case decides whether it is present.
        std::erase_if(o.env_set, [](const auto& kv) { return kv.first == "NO_COLOR"; });
        o.env_unset.push_back("NO_COLOR");
        o.env_set.emplace_back("QUILLWING_LOG", c.level);
        if (c.no_color) o.env_set.emplace_back("NO_COLOR", c.no_color);
        // QUILLWING_LOG is taken off the unset list so it is not both set and unset.
        std::erase(o.env_unset, std::string("QUILLWING_LOG"));
        auto r = qw::run_to_end(o, "", 30s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status.code, 0);
        EXPECT_EQ(r->err.find(READY) != std::string::npos, c.info_shown) << r->err;
        if (c.info_shown) {
            // Colour is checked only when an INFO line exists to carry it; ESC [ starts an ANSI
            // escape sequence.
            EXPECT_EQ(r->err.find("\x1b[") != std::string::npos, c.coloured) << r->err;
        }
    }
}

TEST(PopupStdin, WithoutADisplayTheStartFailsWithStatusOne) {
    OffscreenPopup p;
    qw::SpawnOptions o = p.options();
    std::erase_if(o.env_set, [](const auto& kv) { return kv.first == "QT_QPA_PLATFORM"; });
    // DISPLAY is still unset by options(), so the xcb platform has no server to connect to.
    o.env_set.emplace_back("QT_QPA_PLATFORM", "xcb");
    auto r = qw::run_to_end(o, "", 30s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, 1) << r->err;
    // "Error: " must start either the whole output (an rfind from position 0 tests only the
    // prefix) or some later line.
    EXPECT_EQ(r->err.rfind("Error: ", 0) != std::string::npos || r->err.find("\nError: ") != std::string::npos, true)
        << r->err;
    EXPECT_EQ(r->err.find("弹窗进程已就绪"), std::string::npos);
}

}  // namespace
