// The whole road with the real programs: the daemon, `quillwing translate:` as its client, the
// loopback translation service and the real popup on an Xvfb server started here. Buttons are
// clicked with xdotool and their effects checked where they land: a stand-in wl-copy and wtype
// on PATH, favorites.jsonl, the star's pixels and the requests the service received. Also the
// popup's idle exit, which takes 45 s of silence and so carries the label "slow".
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "favorites.hpp"
#include "ipc_test_client.hpp"
#include "support/http_server.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using qwtest::XServer;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return qwtest::eventually(done, limit);
}

std::string read_or_empty(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pixels of exactly one colour inside a rectangle of a screenshot (binary PPM).
int count_colour(const std::string& ppm, uint32_t rgb, int x0, int y0, int x1, int y1) {
    return qwtest::parse_ppm(ppm).count(qwtest::hex(rgb), x0, y0, x1, y1);
}

// Button centres in window coordinates for a window of height h (the card sits 4 px in).
constexpr int footer_button_y(int h) { return h - 8 - 58 + 4 + 14; }
constexpr int COPY_X = 4 + 18 + 52, REPLACE_X = COPY_X + 128, SPEAK_X = REPLACE_X + 128, FAVORITE_X = SPEAK_X + 136;
constexpr int CLOSE_X = 4 + 632 - 14 - 13, HEADER_BUTTON_Y = 4 + 13;
constexpr uint32_t STAR = 0xf2c94c, SWAP_GLYPH = 0x8f97a5;

class PopupRoad : public ::testing::Test {
protected:
    PopupRoad() {
        tools.add("wl-copy", "cat > \"$0.in\"\n");
        tools.add("wtype", "echo \"$*\" >> \"$0.args\"\n");
        // The stand-ins and the real tools they and the daemon use, and nothing else: the
        // system's own wtype must not be found once the stand-in is gone.
        for (const char* real : {"cat", "curl"}) fs::create_symlink(fs::path("/usr/bin") / real, tools.dir / real);
        qwtest::write_text(sb.config_file(), qwtest::libre_config(services.url(), "en", "de"));
        // No terminal emulator and no desktop: opening the terminal UI fails, and a screenshot
        // goes to the portal, which is not there without a session bus.
        daemon.emplace(sb, qwtest::Daemon::Options({{"PATH", tools.dir.string()},
                                                    {"DISPLAY", x.display()},
                                                    {"QT_QPA_PLATFORM", "xcb"},
                                                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                                                   true, std::nullopt, {"TERMINAL", "XDG_CURRENT_DESKTOP"}));
    }

    // `quillwing translate:<text>` as a user runs it; returns the popup window once the
    // service has answered and the dismiss grace has passed.
    std::string translate(const std::string& text) {
        size_t before = services.requests().size();
        auto r = qwtest::run_program(qwtest::bin_path("quillwing").string(), {"translate:" + text}, sb);
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;
        EXPECT_TRUE(eventually([&] { return services.requests().size() > before; }));
        std::string id = window();
        // The finished show follows the answer; the grace of 280 ms runs from it.
        std::this_thread::sleep_for(700ms);
        return id;
    }
    std::string window() {
        std::string id;
        eventually([&] {
            id = x.tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillwing$"});
            return !id.empty();
        });
        if (id.empty()) throw std::runtime_error("no popup window mapped\n" + daemon->log());
        return id.substr(0, id.find('\n'));
    }
    bool mapped(const std::string& id) {
        return x.tool({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
    }
    int height(const std::string& id) {
        std::smatch m;
        std::string info = x.tool({"xwininfo", "-id", id});
        return std::regex_search(info, m, std::regex("Height: (\\d+)")) ? std::stoi(m[1]) : 0;
    }
    void click(const std::string& id, int px, int py) {
        x.tool({"xdotool", "mousemove", "--window", id, std::to_string(px), std::to_string(py), "click", "1"});
    }
    // The error chain of the daemon's WARN line with this message, once it is logged.
    std::string warned(const std::string& message) {
        std::string head = "WARN quillwing::engine: " + message + " error=";
        if (!daemon->wait_log(head)) return "<not logged>";
        std::string log = daemon->log();
        size_t at = log.find(head) + head.size();
        return log.substr(at, log.find('\n', at) - at);
    }
    size_t actions_logged(std::string_view action) {
        std::string log = daemon->log();
        std::string needle = std::string(action);
        size_t n = 0;
        for (size_t at = log.find("弹窗动作"); at != std::string::npos; at = log.find("弹窗动作", at + 1)) {
            size_t eol = log.find('\n', at);
            if (log.substr(at, eol - at).find(needle) != std::string::npos) ++n;
        }
        return n;
    }

    XServer x;
    qwtest::Sandbox sb;
    qwtest::TempDir dir;
    qwtest::StandIns tools{dir.path / "tools"};
    qwtest::FakeServices services;
    std::optional<qwtest::Daemon> daemon;
};

TEST_F(PopupRoad, CopyFavoriteAndSwapActOnTheShownTranslation) {
    std::string id = translate("Good morning");
    int h = height(id);
    ASSERT_GT(h, 0);

    click(id, COPY_X, footer_button_y(h));
    EXPECT_TRUE(eventually([&] { return read_or_empty(tools.dir / "wl-copy.in") == "T:Good morning"; }))
        << read_or_empty(tools.dir / "wl-copy.in") << daemon->log();
    EXPECT_TRUE(mapped(id)) << "a copy leaves the popup shown";

    fs::path favorites = sb.config_file().parent_path() / "favorites.jsonl";
    click(id, FAVORITE_X, footer_button_y(h));
    EXPECT_TRUE(eventually([&] { return read_or_empty(favorites).find("T:Good morning") != std::string::npos; }));
    auto saved = qw::decode_favorite(read_or_empty(favorites).substr(0, read_or_empty(favorites).find('\n')));
    ASSERT_TRUE(saved.ok()) << read_or_empty(favorites);
    EXPECT_EQ(saved->source, "Good morning");
    EXPECT_EQ(saved->source_lang, "en");
    EXPECT_EQ(saved->target_lang, "de");
    int footer_top = h - 8 - 58 + 4;
    auto star = [&] {
        std::string shot = x.tool({"import", "-window", id, "-depth", "8", "ppm:-"});
        return count_colour(shot, STAR, FAVORITE_X - 60, footer_top, FAVORITE_X + 60, footer_top + 28);
    };
    EXPECT_TRUE(eventually([&] { return star() > 20; })) << "the star turns on: " << star();

    // The retranslation brings a new pair, which is not saved.
    services.answer(200, R"({"translatedText":"Bonjour"})");
    // The swap button follows the source language's name, whose width depends on the font:
    // find its glyph by colour in the header's left half and click it once (a walk of clicks
    // could hit it twice when the first answer is slow).
    qwtest::Image header = qwtest::parse_ppm(x.tool({"import", "-window", id, "-depth", "8", "ppm:-"}));
    int left = -1, right = -1;
    for (int px = 4; px < 320 && px < header.width; ++px)
        for (int py = 4; py < 4 + 40 && py < header.height; ++py)
            if (header.at(px, py) == qwtest::hex(SWAP_GLYPH)) {
                if (left < 0) left = px;
                right = px;
            }
    ASSERT_GE(left, 0) << "no swap glyph in the header";
    click(id, (left + right) / 2, HEADER_BUTTON_Y);
    EXPECT_TRUE(eventually([&] { return services.requests().size() >= 2; }));
    ASSERT_EQ(services.requests().size(), 2u) << daemon->log();
    auto body = qw::Json::parse(services.requests()[1].body);
    EXPECT_EQ(body["q"], "Good morning");
    EXPECT_EQ(body["source"], "de");
    EXPECT_EQ(body["target"], "en");
    EXPECT_EQ(actions_logged("swap"), 1u);
    auto config = qwtest::read_text(sb.config_file());
    EXPECT_NE(config.find("source_lang = \"de\""), std::string::npos) << config;
    EXPECT_NE(config.find("target_lang = \"en\""), std::string::npos) << config;
    // The new pair is not saved: the star goes off again.
    EXPECT_TRUE(eventually([&] { return star() == 0; })) << star();
    EXPECT_TRUE(mapped(id));
}

// Failures that leave nothing but a status to show: the popup's body holds the status whole, in
// the error colour, and the daemon's log holds the failure with its whole chain.
TEST_F(PopupRoad, FailuresWithNothingElseToShowAreReadInTheBodyAndLogged) {
    const std::string config = qwtest::read_text(sb.config_file());
    struct Case {
        const char* name;
        std::string word;                 // what the user runs
        std::string typo;                 // the configuration's text while it runs ("": as set up)
        std::vector<std::string> read;    // phrases read back from the body
        std::string warning;              // the log line's message
        std::string chain;                // how the logged chain begins
        bool inner;                       // whether a cause follows it
    };
    const Case cases[] = {
        {"configuration typo", "translate:Good morning", "target_lang = \"de\"\nsource_lang = \"en\"\nocr_langs \"eng\"\n",
         {"Could not read the configuration", "TOML parse error at line 3, column 11"}, "读取配置失败，无法翻译",
         "解析配置失败: " + sb.config_file().string() + ": TOML parse error at line 3, column 11: ", true},
        {"no terminal emulator", "input", "", {"Could not launch the terminal", "TERMINAL"}, "启动终端界面失败",
         "未找到可用的终端模拟器（可设置 $TERMINAL）", false},
        {"no screenshot portal", "ocr", "", {"Screenshot failed", "xdg-desktop-portal"}, "截图失败",
         "调用截图 portal 失败（请确认 xdg-desktop-portal 正在运行）: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qwtest::write_text(sb.config_file(), c.typo.empty() ? config : c.typo);
        auto r = qwtest::run_program(qwtest::bin_path("quillwing").string(), {c.word}, sb);
        EXPECT_EQ(r.status.code, 0) << r.out << r.err;

        std::string chain = warned(c.warning);
        EXPECT_EQ(chain.rfind(c.chain, 0), 0u) << chain;
        EXPECT_EQ(chain.size() > c.chain.size(), c.inner) << chain;

        std::string id = window();
        int h = 0;
        std::string body;
        auto shown = [&] {
            h = height(id);
            body = qwtest::read_window_text(x, id, 4, 4 + 53, 632, h - 8 - 112);
            return std::all_of(c.read.begin(), c.read.end(), [&](const std::string& phrase) {
                return body.find(qwtest::without_blanks(phrase)) != std::string::npos;
            });
        };
        EXPECT_TRUE(eventually(shown, 20s)) << body << daemon->log();
        std::string shot = x.tool({"import", "-window", id, "-depth", "8", "ppm:-"});
        EXPECT_GT(count_colour(shot, 0xff9a9a, 20, 4 + 53, 620, h - 4 - 59), 100) << "the error colour";
        EXPECT_EQ(count_colour(shot, 0xf2f4f8, 20, 4 + 53, 620, h - 4 - 59), 0);
    }
    qwtest::write_text(sb.config_file(), config);
}

// A copy that fails while the translation is shown: the popup's body shows the failure whole,
// in the error colour, above the translation it keeps; the log has the whole chain.
TEST_F(PopupRoad, ACopyThatFailsIsReadWholeAboveTheResultAndLogged) {
    std::string id = translate("Good morning");
    // On a loaded machine the finished show can come later than translate()'s grace: the
    // copy must be clicked with the translation on screen.
    std::string before;
    EXPECT_TRUE(eventually(
        [&] {
            before = qwtest::read_window_text(x, id, 4, 4 + 53, 632, height(id) - 8 - 112);
            return before.find("T:Goodmorning") != std::string::npos;
        },
        20s))
        << before << daemon->log();
    std::this_thread::sleep_for(700ms);
    const int h = height(id);
    fs::remove(tools.dir / "wl-copy");
    click(id, COPY_X, footer_button_y(h));
    std::string chain = warned("复制译文失败");
    const std::string outer = "启动 wl-copy 失败（请安装 wl-clipboard）: ";
    EXPECT_EQ(chain.rfind(outer, 0), 0u) << chain;
    EXPECT_GT(chain.size(), outer.size()) << chain;

    // The text, the window's growth and the translation below it may be drawn a frame apart.
    std::string body;
    int grown = 0;
    auto shown = [&] {
        grown = height(id);
        body = qwtest::read_window_text(x, id, 4, 4 + 53, 632, grown - 8 - 112);
        return body.find("Copyfailed") != std::string::npos && body.find("Nosuchfile") != std::string::npos &&
               body.find("T:Goodmorning") != std::string::npos && grown > h;
    };
    EXPECT_TRUE(eventually(shown, 20s)) << body << daemon->log();
    EXPECT_NE(body.find("T:Goodmorning"), std::string::npos) << body;
    EXPECT_GT(grown, h) << "the window grows to hold the failure";
    std::string shot = x.tool({"import", "-window", id, "-depth", "8", "ppm:-"});
    EXPECT_GT(count_colour(shot, 0xff9a9a, 20, 4 + 53, 620, grown - 4 - 59), 100) << "the error colour";
    EXPECT_GT(count_colour(shot, 0xf2f4f8, 20, 4 + 53, 620, grown - 4 - 59), 100) << "the translation";
    EXPECT_TRUE(mapped(id));
}

TEST_F(PopupRoad, ReplacePastesWithWtypeOrLeavesThePasteToTheUser) {
    std::string id = translate("one");
    click(id, REPLACE_X, footer_button_y(height(id)));
    EXPECT_TRUE(eventually([&] { return read_or_empty(tools.dir / "wtype.args") == "-s 20 -M ctrl -k v -m ctrl\n"; }))
        << daemon->log();
    EXPECT_EQ(read_or_empty(tools.dir / "wl-copy.in"), "T:one");
    EXPECT_FALSE(mapped(id));

    // Without wtype the text is still copied and the user is told to paste.
    fs::remove(tools.dir / "wtype");
    fs::remove(tools.dir / "wtype.args");
    id = translate("two");
    click(id, REPLACE_X, footer_button_y(height(id)));
    EXPECT_TRUE(eventually([&] { return read_or_empty(tools.dir / "wl-copy.in") == "T:two"; }));
    EXPECT_TRUE(daemon->wait_log("wtype 不可用：译文已复制，请手动 Ctrl+V")) << daemon->log();
    EXPECT_FALSE(fs::exists(tools.dir / "wtype.args"));
    EXPECT_FALSE(mapped(id));
    EXPECT_EQ(actions_logged("replace"), 2u);
}

TEST_F(PopupRoad, CloseHidesThePopupAndANewTranslationShowsItAgain) {
    std::string id = translate("bye");
    click(id, CLOSE_X, HEADER_BUTTON_Y);
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_TRUE(eventually([&] { return actions_logged("close") == 1; })) << daemon->log();
    id = translate("again");
    EXPECT_TRUE(mapped(id));
}

// The popup alone, fed by the test: a hide followed by silence ends it after 45 s.
TEST(PopupSlow, HiddenAndSilentForFortyFiveSecondsItExits) {
    XServer x;
    qwtest::Sandbox sb;
    qw::SpawnOptions o;
    o.argv = {qwtest::bin_path("quillwing-popup").string()};
    o.env_set = sb.env;
    o.env_set.emplace_back("DISPLAY", x.display());
    o.env_set.emplace_back("QT_QPA_PLATFORM", "xcb");
    o.env_set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    o.env_unset = {"QUILLWING_LOG", "WAYLAND_DISPLAY"};
    o.pipe_stdin = true;
    o.null_stderr = true;
    auto c = qw::spawn(o);
    ASSERT_TRUE(c.ok()) << c.error().display();
    qw::Child popup = std::move(c).value();
    auto send = [&](std::string_view line) {
        std::string data = std::string(line) + "\n";
        ASSERT_EQ(::write(popup.stdin_fd().get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    };
    send(R"({"kind":"show","fields":{"result_text":"x"}})");
    ASSERT_TRUE(eventually([&] {
        return !x.tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillwing$"}).empty();
    }, 20s));
    send(R"({"kind":"hide"})");
    auto hidden = Clock::now();
    // Still there well inside the 45 s, with its input open all along.
    std::this_thread::sleep_for(40s);
    EXPECT_FALSE(popup.try_wait().has_value()) << "ended before 45 s of idleness";
    std::optional<qw::ExitStatus> st;
    eventually([&] { return (st = popup.try_wait()).has_value(); }, 20s);
    ASSERT_TRUE(st.has_value()) << "still running 60 s after the hide";
    EXPECT_EQ(st->code, 0);
    EXPECT_GE(Clock::now() - hidden, 44s);
}

}  // namespace
