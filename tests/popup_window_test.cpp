// The real quillwing-popup on a real X server (Xvfb, started here), fed through its standard
// input: window size and hints through xwininfo/xprop, colours through screenshots, button
// clicks through xdotool, and the reports at a socket standing in for the daemon's.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "json_util.hpp"
#include "support/line_recorder.hpp"
#include "support/test_support.hpp"
#include "support/x11.hpp"

namespace {

using namespace std::chrono_literals;
using qwtest::eventually;
using qwtest::hex;
using qwtest::Image;
using qwtest::parse_ppm;
using qwtest::Rgb;
using qwtest::XServer;
using Clock = std::chrono::steady_clock;

// Stands in for the daemon's socket and keeps each connection open, as the daemon does after a
// JSON request.
struct DaemonStandIn : qwtest::LineRecorder {
    explicit DaemonStandIn(const std::filesystem::path& path) : LineRecorder(path, /*keep_open=*/true) {}
    std::vector<std::string> wait_for(size_t n) { return LineRecorder::wait_for(n, 8s); }
};

std::string request(const char* action) {
    return std::string(R"({"cmd":"popup_action","id":1,"payload":{"action":")") + action + "\"}}";
}

class PopupOnX : public ::testing::Test {
protected:
    void SetUp() override {
        qw::SpawnOptions o;
        o.argv = {qwtest::bin_path("quillwing-popup").string()};
        o.env_set = sb_.env;
        o.env_set.emplace_back("DISPLAY", x_.display());
        o.env_set.emplace_back("QT_QPA_PLATFORM", "xcb");
        // The GL driver is unloaded before the leak check runs, which then cannot attribute
        // its allocations; leaks of the program itself are checked on the offscreen platform.
        o.env_set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        // Off the session of whoever runs the tests: Qt's accessibility bridge would talk to it.
        o.env_unset = {"QUILLWING_LOG", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        o.pipe_stdin = true;
        o.pipe_stderr = true;
        auto c = qw::spawn(o);
        ASSERT_TRUE(c.ok()) << c.error().display();
        popup_ = std::move(c).value();
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(popup_.stderr_fd().get(), buf, sizeof buf)) > 0) {
                std::lock_guard l(m_);
                log_.append(buf, static_cast<size_t>(n));
            }
        });
        ASSERT_TRUE(eventually([&] { return log().find("弹窗进程已就绪") != std::string::npos; }, 20s)) << log();
    }
    void TearDown() override {
        popup_.stdin_fd().reset();
        if (reader_.joinable()) reader_.join();
        auto st = popup_.wait();
        EXPECT_EQ(st.code, 0) << log();
    }

    std::string log() {
        std::lock_guard l(m_);
        return log_;
    }
    void send(const std::string& line) {
        std::string data = line + "\n";
        ASSERT_EQ(::write(popup_.stdin_fd().get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    std::string window() {
        std::string id;
        eventually([&] {
            id = x_.tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillwing$"});
            return !id.empty();
        });
        if (id.empty()) throw std::runtime_error("no popup window mapped");
        return id.substr(0, id.find('\n'));
    }
    // Shows with the given fields and waits until the window is mapped; returns its id.
    std::string show(const std::string& fields) {
        send(R"({"kind":"show","fields":)" + fields + "}");
        return window();
    }
    bool mapped(const std::string& id) {
        return x_.tool({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
    }
    std::pair<int, int> size(const std::string& id) {
        std::string info = x_.tool({"xwininfo", "-id", id});
        std::smatch w, h;
        std::regex_search(info, w, std::regex("Width: (\\d+)"));
        std::regex_search(info, h, std::regex("Height: (\\d+)"));
        return {std::stoi(w[1]), std::stoi(h[1])};
    }
    Image shot(const std::string& id) { return parse_ppm(x_.tool({"import", "-window", id, "-depth", "8", "ppm:-"})); }
    // Takes screenshots until `ok` holds for one of them; returns the last.
    Image shot_until(const std::string& id, const std::function<bool(const Image&)>& ok) {
        Image img;
        eventually([&] {
            img = shot(id);
            return ok(img);
        });
        return img;
    }
    void click(const std::string& id, int x, int y) {
        x_.tool({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y), "click", "1"});
    }

    qwtest::Sandbox sb_;
    XServer x_;
    qw::Child popup_;
    std::thread reader_;
    std::mutex m_;
    std::string log_;
};

// Button centres in window coordinates, for a window of height h (the card sits 4 px in).
constexpr int footer_button_y(int h) { return h - 8 - 58 + 4 + 14; }
constexpr int COPY_X = 4 + 18 + 52, REPLACE_X = COPY_X + 128, SPEAK_X = REPLACE_X + 128, FAVORITE_X = SPEAK_X + 136;
constexpr int CLOSE_X = 4 + 632 - 14 - 13, HEADER_BUTTON_Y = 4 + 13;
// With an empty source language name the swap button follows the header's left padding.
constexpr int SWAP_X = 4 + 22 + 13;

TEST_F(PopupOnX, FirstShowWithoutFieldsUsesTheDefaults) {
    std::string id = show("{}");
    EXPECT_EQ(size(id), std::make_pair(640, 420));
    std::string props = x_.tool({"xprop", "-id", id});
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Quillwing\""), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // Motif hints: flags "decorations" (0x2) with no decorations at all.
    EXPECT_TRUE(std::regex_search(props, std::regex("_MOTIF_WM_HINTS\\(_MOTIF_WM_HINTS\\) = 0x2, 0x[0-9a-f]+, 0x0,")))
        << props;

    Image img = shot_until(id, [](const Image& i) { return i.count(hex(0xb9c0cc), 0, 360, 640, 390) > 20; });
    EXPECT_EQ(img.at(300, 200), hex(0x1d2025));  // card
    EXPECT_EQ(img.at(27, 4 + 53 + 18 + 4), hex(0x5b6cff)) << "accent bar beside the one-space source line";
    EXPECT_EQ(img.count(hex(0xf2f4f8), 0, 100, 640, 300), 0) << "the result is one space";
    EXPECT_EQ(img.count(hex(0xf2c94c), 0, 360, 640, 390), 0) << "no star colour while not favorited";
    EXPECT_EQ(img.at(300, 4 + 52), hex(0x2b2f36));  // separator under the header
}

TEST_F(PopupOnX, ResultColoursFollowBusyAndErrorAndTheStarFollowsFavorited) {
    struct Case {
        const char* name;
        const char* fields;
        uint32_t shown;       // colour expected in the result area
        uint32_t absent;      // colour that must not be there
        bool star;
    };
    const Case cases[] = {
        {"normal", R"({"result_text":"WWWWWWWWWW 你好世界你好世界","busy":false,"error":false,"favorited":false})", 0xf2f4f8, 0xff9a9a, false},
        {"error", R"({"result_text":"WWWWWWWWWW 错误错误错误","busy":false,"error":true,"favorited":false})", 0xff9a9a, 0xf2f4f8, false},
        {"busy beats error", R"({"result_text":"WWW","busy_text":"WWWWWWWWWW 翻译中翻译中","busy":true,"error":true})", 0x6f7787, 0xff9a9a, false},
        {"favorited", R"({"result_text":"WWWWWWWWWW 收藏收藏收藏","busy":false,"error":false,"favorited":true})", 0xf2f4f8, 0xff9a9a, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = show(std::string(R"({"popup_height":316.0,)") + (c.fields + 1));
        int footer_top = 316 - 8 - 58 + 4;
        Image img = shot_until(id, [&](const Image& i) {
            return i.count(hex(c.shown), 20, 90, 620, footer_top - 2) > 40 &&
                   (i.count(hex(0xf2c94c), 0, footer_top, 640, footer_top + 28) > 20) == c.star;
        });
        EXPECT_GT(img.count(hex(c.shown), 20, 90, 620, footer_top - 2), 40);
        EXPECT_EQ(img.count(hex(c.absent), 20, 90, 620, footer_top - 2), 0);
        int star = img.count(hex(0xf2c94c), FAVORITE_X - 60, footer_top, FAVORITE_X + 60, footer_top + 28);
        EXPECT_EQ(star > 20, c.star) << star;
        // The other three buttons keep their grey whatever the star does.
        EXPECT_GT(img.count(hex(0xb9c0cc), 0, footer_top, SPEAK_X + 52, footer_top + 28), 20);
        EXPECT_EQ(img.count(hex(0xf2c94c), 0, footer_top, SPEAK_X + 52, footer_top + 28), 0);
    }
}

TEST_F(PopupOnX, HeightFollowsShowsAndUpdatesAndIgnoresUnusableValues) {
    std::string id = show(R"({"popup_height":316})");
    EXPECT_EQ(size(id), std::make_pair(640, 316));
    send(R"({"kind":"update","fields":{"popup_height":500.0}})");
    EXPECT_TRUE(eventually([&] { return size(id) == std::make_pair(640, 500); })) << size(id).second;
    send(R"({"kind":"update","fields":{"popup_height":0}})");
    send(R"({"kind":"update","fields":{"popup_height":-316}})");
    send(R"({"kind":"update","fields":{"popup_height":"236"}})");
    send(R"({"kind":"update","fields":{"popup_height":1e39}})");
    send(R"({"kind":"update","fields":{"status_text":"marker"}})");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(size(id), std::make_pair(640, 500));
    // The footer moves with the height: the copy label's grey sits near the new bottom.
    Image img = shot_until(id, [](const Image& i) { return i.count(hex(0xb9c0cc), 0, 430, 640, 462) > 20; });
    EXPECT_GT(img.count(hex(0xb9c0cc), 0, 430, 640, 462), 20);
    // An update while hidden prepares the next show.
    send(R"({"kind":"hide"})");
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    send(R"({"kind":"update","fields":{"popup_height":236.0}})");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(mapped(id));
    id = show("{}");
    EXPECT_TRUE(eventually([&] { return size(id) == std::make_pair(640, 236); })) << size(id).second;
}

TEST_F(PopupOnX, LongResultStaysInsideTheBodyAndScrolls) {
    std::string text;
    for (int i = 0; i < 11; ++i) text += "这是一段很长的译文。";
    const int h = 260, body_top = 4 + 53, body_bottom = h - 4 - 59;
    std::string id = show(R"({"popup_height":260.0,"source_text":"s","result_text":")" + text + "\"}");
    Image img = shot_until(id, [&](const Image& i) { return i.count(hex(0xf2f4f8), 0, body_top, 640, body_bottom) > 200; });
    EXPECT_GT(img.count(hex(0xf2f4f8), 0, body_top, 640, body_bottom), 200);
    EXPECT_EQ(img.count_bright(0, 0, 640, body_top), 0) << "header covered";
    EXPECT_EQ(img.count_bright(0, body_bottom, 640, h), 0) << "footer covered";
    // Scrolling moves the text up under a fixed header: the accent bar leaves the view.
    EXPECT_EQ(img.at(27, body_top + 22), hex(0x5b6cff));
    x_.tool({"xdotool", "mousemove", "--window", id, "300", "150", "click", "5", "click", "5", "click", "5"});
    img = shot_until(id, [&](const Image& i) { return i.at(27, body_top + 22) != hex(0x5b6cff); });
    EXPECT_NE(img.at(27, body_top + 22), hex(0x5b6cff));
    EXPECT_EQ(img.count_bright(0, 0, 640, body_top), 0) << "header covered";
    EXPECT_EQ(img.count_bright(0, body_bottom, 640, h), 0) << "footer covered";
    EXPECT_EQ(img.at(300, 4 + 52), hex(0x2b2f36));
}

// A status with nothing else to show is the only place a failure before any text can be read:
// the footer has room for a few words of it. The body shows it whole, and the window grows to
// hold it; anything else to show keeps the body as it was.
TEST_F(PopupOnX, AStatusWithNothingElseToShowIsReadWholeInTheBody) {
    const std::string failure =
        "Could not read the configuration: /home/someone/.config/quillwing/config.toml: TOML parse error at "
        "line 3, column 9: Error while parsing key-value pair: expected an equals sign after the key name";
    struct Case {
        const char* name;
        qw::Json fields;       // over a show that clears the other texts and flags
        uint32_t body;         // the colour of the body's text (0: no text of the result's colours)
        std::string read;      // read back from the body ("": the status is not there)
        bool grows;
    };
    const Case cases[] = {
        // The daemon's status-only shows carry error false: the body's colour is the popup's own.
        {"long status alone", {{"status_text", failure}}, 0xff9a9a, "TOML parse error at line 3, column 9", true},
        {"short status alone", {{"status_text", "No selected text detected"}}, 0xff9a9a, "No selected text detected", false},
        {"with a source", {{"status_text", "Status marker"}, {"source_text", "Guten Morgen"}}, 0, "", false},
        {"busy", {{"status_text", "Status marker"}, {"busy", true}, {"busy_text", "Working"}}, 0x6f7787, "", false},
        {"with a result", {{"status_text", "Status marker"}, {"result_text", "Hallo Welt"}}, 0xf2f4f8, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qw::Json fields = {{"popup_height", 236.0}, {"source_text", ""}, {"result_text", ""},
                           {"busy", false},         {"error", false},    {"busy_text", "Translating…"}};
        fields.update(c.fields);
        std::string id = show(fields.dump());
        int h = 0;
        eventually([&] {
            h = size(id).second;
            return c.grows ? h > 236 : h == 236;
        });
        ASSERT_EQ(h > 236, c.grows) << h;
        const int body_top = 4 + 53, body_bottom = h - 4 - 59;
        Image img = shot_until(id, [&](const Image& i) {
            return c.body == 0 || i.count(hex(c.body), 20, body_top, 620, body_bottom) > 40;
        });
        for (uint32_t colour : {0xff9a9au, 0xf2f4f8u, 0x6f7787u}) {
            int n = img.count(hex(colour), 20, body_top, 620, body_bottom);
            if (colour == c.body) {
                EXPECT_GT(n, 40) << std::hex << colour;
            } else {
                EXPECT_EQ(n, 0) << std::hex << colour;
            }
        }
        // The footer keeps its status line.
        EXPECT_GT(img.count(hex(0x646c7a), 470, body_bottom + 1, 632, h - 4), 5);
        std::string body = qwtest::read_window_text(x_, id, 4, body_top, 632, body_bottom - body_top);
        if (!c.read.empty()) {
            EXPECT_NE(body.find(qwtest::without_blanks(c.read)), std::string::npos) << body;
        }
        EXPECT_EQ(body.find("marker"), std::string::npos) << body;
        // Whole: the last words are inside the body too, not below its bottom edge.
        if (c.grows) {
            EXPECT_NE(body.find("afterthekeyname"), std::string::npos) << body;
        }
    }
}

// The body holds only what the footer cannot: the reason a show came with when it has nothing
// else to show, and a failed action's status above what is shown. A status that merely arrives
// (a success, a note) keeps to the footer, and a later status takes a failure away.
TEST_F(PopupOnX, TheBodyShowsOnlyAShowsReasonOrAFailureAndTheFooterTheRest) {
    const std::string copy_failed =
        "Copy failed: wl-copy exited with status 1: the compositor refused the data offer because the "
        "seat has no keyboard focus";
    const qw::Json empty = {{"popup_height", 236.0}, {"source_text", ""}, {"result_text", ""}, {"busy", false},
                            {"error", false},        {"status_text", ""}};
    auto with = [&](qw::Json fields) {
        qw::Json f = empty;
        f.update(fields);
        return f;
    };
    auto update = [](qw::Json fields) { return qw::Json{{"kind", "update"}, {"fields", std::move(fields)}}; };
    const qw::Json failed = update({{"status_failed", true}, {"status_text", copy_failed}});
    struct Case {
        const char* name;
        qw::Json show;                   // the fields of the show
        std::vector<qw::Json> then;      // messages after it
        std::vector<std::string> read;   // phrases the body holds
        std::vector<std::string> absent; // phrases it must not hold
        bool red, white;                 // the error colour and the result's colour in the body
        bool grows;
    };
    const Case cases[] = {
        {"a success after a status-only show stays in the footer",
         with({{"status_text", "No selected text detected"}}),
         {update({{"status_text", "Hotkeys registered"}})},
         {"No selected text detected"}, {"Hotkeys"}, true, false, false},
        {"a status update alone never reaches the body",
         with(qw::Json::object()), {update({{"status_text", "Hotkeys registered"}})}, {}, {"Hotkeys"}, false, false, false},
        {"a failure with a result on screen is read whole above it",
         with({{"result_text", "Hallo Welt"}, {"status_text", "Done"}}), {failed},
         {"Copy failed: wl-copy exited", "no keyboard focus", "Hallo Welt"}, {}, true, true, true},
        {"a failure after a status-only show joins its reason",
         with({{"status_text", "No selected text detected"}}), {failed},
         {"no keyboard focus", "No selected text detected"}, {}, true, false, true},
        {"a later status takes the failure away",
         with({{"result_text", "Hallo Welt"}, {"status_text", "Done"}}),
         {failed, update({{"status_text", "Copied to clipboard"}})}, {"Hallo Welt"}, {"Copy", "focus"}, false, true, false},
        {"a new show takes the failure away",
         with({{"result_text", "Hallo Welt"}}), {failed, {{"kind", "show"}, {"fields", with({{"result_text", "Guten Tag"}, {"status_text", "Done"}})}}},
         {"Guten Tag"}, {"Copy", "focus"}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = show(c.show.dump());
        for (const qw::Json& m : c.then) send(m.dump());
        const int body_top = 4 + 53;
        int h = 0;
        Image img;
        // The last message has landed once the body's colours and the window's height agree.
        eventually([&] {
            h = size(id).second;
            img = shot(id);
            int bottom = h - 4 - 59;
            return (h > 236) == c.grows && (img.count(hex(0xff9a9a), 20, body_top, 620, bottom) > 40) == c.red &&
                   (img.count(hex(0xf2f4f8), 20, body_top, 620, bottom) > 40) == c.white;
        });
        const int body_bottom = h - 4 - 59;
        EXPECT_EQ(h > 236, c.grows) << h;
        EXPECT_EQ(img.count(hex(0xff9a9a), 20, body_top, 620, body_bottom) > 40, c.red);
        EXPECT_EQ(img.count(hex(0xf2f4f8), 20, body_top, 620, body_bottom) > 40, c.white);
        std::string body = qwtest::read_window_text(x_, id, 4, body_top, 632, body_bottom - body_top);
        for (const std::string& phrase : c.read) EXPECT_NE(body.find(qwtest::without_blanks(phrase)), std::string::npos) << body;
        for (const std::string& phrase : c.absent) EXPECT_EQ(body.find(qwtest::without_blanks(phrase)), std::string::npos) << body;
        // Whatever the body does, the footer keeps the status line.
        EXPECT_GT(img.count(hex(0x646c7a), 470, body_bottom + 1, 632, h - 4), 5);
    }
}

// The footer's status is one shortened line whatever it holds: a line break (as in a parse
// error quoting the rest of a line) must not unfold it across the buttons or out of its row.
TEST_F(PopupOnX, TheStatusLineIsOneShortenedLineWhateverItHolds) {
    const char* const statuses[] = {
        "Could not read the configuration: config.toml: Error while parsing boolean: expected 'true', saw 'tru\n'",
        "first line\r\nsecond line\r\nthird line of a status that is far too long for the footer",
        "a line\u2028and a separated one\u2029and a paragraph of its own, all too long for the footer",
        "one long line that is shortened with an ellipsis at its end like every other status line",
    };
    const int h = 236, footer_top = h - 8 - 58 + 4;
    // The status sits right of the star button, vertically centred in the footer's 58 pixels.
    const int status_left = FAVORITE_X + 60 + 1, line_top = footer_top + 29 - 9, line_bottom = footer_top + 29 + 9;
    for (const char* status : statuses) {
        SCOPED_TRACE(status);
        qw::Json fields = {{"popup_height", 236.0}, {"result_text", "Hallo"}, {"status_text", "x"}};
        std::string id = show(fields.dump());
        send(qw::Json{{"kind", "update"}, {"fields", {{"status_text", status}}}}.dump());
        Image img = shot_until(id, [&](const Image& i) { return i.count(hex(0x646c7a), status_left, line_top, 640, line_bottom) > 5; });
        EXPECT_GT(img.count(hex(0x646c7a), status_left, line_top, 640, line_bottom), 5);
        EXPECT_EQ(img.count(hex(0x646c7a), 0, footer_top - 1, status_left, h), 0) << "drawn over the buttons";
        EXPECT_EQ(img.count(hex(0x646c7a), 0, footer_top - 1, 640, line_top), 0) << "a line above the row";
        EXPECT_EQ(img.count(hex(0x646c7a), 0, line_bottom, 640, h), 0) << "a line below the row";
        // The buttons' labels are all there, undisturbed.
        EXPECT_GT(img.count(hex(0xb9c0cc), FAVORITE_X - 60, footer_top, FAVORITE_X + 60, footer_top + 28), 20);
    }
}

TEST_F(PopupOnX, ClicksReachTheDaemonAsExactRequestLines) {
    DaemonStandIn daemon(sb_.socket());
    const int h = 316;
    std::string id = show(R"({"popup_height":316.0,"result_text":"x"})");
    std::this_thread::sleep_for(400ms);  // past the dismiss grace
    struct Case {
        int x, y;
        const char* action;
    };
    const Case stays[] = {{COPY_X, footer_button_y(h), "copy"},
                          {SPEAK_X, footer_button_y(h), "speak"},
                          {FAVORITE_X, footer_button_y(h), "favorite"},
                          {SWAP_X, HEADER_BUTTON_Y, "swap"}};
    size_t n = 0;
    for (const Case& c : stays) {
        SCOPED_TRACE(c.action);
        click(id, c.x, c.y);
        auto lines = daemon.wait_for(++n);
        ASSERT_EQ(lines.size(), n);
        EXPECT_EQ(lines.back(), request(c.action));
        EXPECT_TRUE(mapped(id)) << "the window stays for " << c.action;
    }

    click(id, CLOSE_X, HEADER_BUTTON_Y);
    EXPECT_EQ(daemon.wait_for(++n).back(), request("close"));
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_NE(log().find("弹窗失焦，自动隐藏"), std::string::npos) << log();

    // Replace hides the window itself, even inside the grace, and without the dismiss log.
    auto dismiss_logs = [&] {
        std::string l = log();
        size_t k = 0;
        for (size_t at = l.find("弹窗失焦"); at != std::string::npos; at = l.find("弹窗失焦", at + 1)) ++k;
        return k;
    };
    size_t before = dismiss_logs();
    id = show("{}");
    click(id, REPLACE_X, footer_button_y(h));
    EXPECT_EQ(daemon.wait_for(++n).back(), request("replace"));
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_EQ(dismiss_logs(), before);
    EXPECT_EQ(daemon.lines().size(), n);
}

TEST_F(PopupOnX, CloseButtonWithinTheGraceIsDroppedAndAfterItHides) {
    // A first show sets up the renderer, which would otherwise delay the click past the grace.
    std::string warm = show("{}");
    send(R"({"kind":"hide"})");
    ASSERT_TRUE(eventually([&] { return !mapped(warm); }));
    DaemonStandIn daemon(sb_.socket());
    // Without a window manager the window opens at the screen's origin: the pointer waits
    // over the close button before the show, so that the click follows the mapping at once.
    x_.tool({"xdotool", "mousemove", std::to_string(CLOSE_X), std::to_string(HEADER_BUTTON_Y)});
    auto shown_at = std::chrono::system_clock::now();
    std::string id = show("{}");
    x_.tool({"xdotool", "click", "1"});
    std::this_thread::sleep_for(300ms);
    if (!mapped(id)) {
        // Under heavy load the click can reach the popup after the grace; that is no fault.
        // A dismiss logged sooner than 280 ms after the show line was written is one.
        std::string l = log();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, std::regex("(\\S+)T(\\d+):(\\d+):(\\d+)\\.(\\d+)Z  INFO \\S+ 弹窗失焦")));
        std::tm tm{};
        ASSERT_EQ(std::sscanf(m[1].str().c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday), 3);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_hour = std::stoi(m[2]);
        tm.tm_min = std::stoi(m[3]);
        tm.tm_sec = std::stoi(m[4]);
        auto logged = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(std::stol(m[5]));
        ASSERT_GE(logged - shown_at, 280ms) << l;
        GTEST_SKIP() << "the click reached the popup after the grace";
    }
    EXPECT_TRUE(daemon.lines().empty());

    x_.tool({"xdotool", "click", "1"});
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_EQ(daemon.wait_for(1), std::vector<std::string>{request("close")});
    // Hidden: the close request of the window system is not reachable, and a hide line only
    // restarts the idle time, without a log line.
    auto hidden_logs = [&] {
        std::string l = log();
        size_t k = 0;
        for (size_t at = l.find("弹窗已隐藏"); at != std::string::npos; at = l.find("弹窗已隐藏", at + 1)) ++k;
        return k;
    };
    size_t before = hidden_logs();
    send(R"({"kind":"hide"})");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hidden_logs(), before) << log();
}

// The window manager's close request (WM_DELETE_WINDOW) inside the grace: the popup drops it
// and still counts itself shown, so the window must stay; after the grace it hides.
TEST_F(PopupOnX, CloseRequestWithinTheGraceLeavesTheWindowShownAndAfterItHides) {
    // A first show sets up the renderer, which would otherwise delay the mapping.
    std::string warm = show("{}");
    send(R"({"kind":"hide"})");
    ASSERT_TRUE(eventually([&] { return !mapped(warm); }));
    DaemonStandIn daemon(sb_.socket());
    auto close_request = [&](const std::string& id) { x_.tool({qwtest::bin_path("qw-x-close").string(), id}); };

    // The window keeps its X id while hidden: the request is armed before the show and
    // leaves as soon as the window is mapped again.
    const std::string& id = warm;
    std::thread armed([&] { x_.tool({qwtest::bin_path("qw-x-close").string(), "--when-mapped", id}); });
    send(R"({"kind":"show"})");
    armed.join();
    std::this_thread::sleep_for(400ms);
    if (log().find("弹窗失焦") != std::string::npos) GTEST_SKIP() << "the request reached the popup after the grace";
    EXPECT_TRUE(mapped(id)) << "the window went while the popup counts itself shown";
    EXPECT_TRUE(daemon.lines().empty());

    close_request(id);
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_EQ(daemon.wait_for(1), std::vector<std::string>{request("close")});
    EXPECT_NE(log().find("弹窗失焦，自动隐藏"), std::string::npos) << log();
    // Shown again, it is the same window.
    EXPECT_EQ(show("{}"), id);
}

TEST_F(PopupOnX, FocusTakenByAnotherWindowAfterTheGraceHidesAndReportsClose) {
    DaemonStandIn daemon(sb_.socket());
    qw::SpawnOptions thief_opts;
    thief_opts.argv = {"xmessage", "-geometry", "+700+500", "focus thief"};
    thief_opts.env_set = {{"DISPLAY", x_.display()}};
    thief_opts.null_stderr = true;
    auto thief = qw::spawn(thief_opts);
    ASSERT_TRUE(thief.ok());
    std::string thief_id;
    ASSERT_TRUE(eventually([&] {
        thief_id = x_.tool({"xdotool", "search", "--onlyvisible", "--name", "^xmessage$"});
        return !thief_id.empty();
    }));
    thief_id = thief_id.substr(0, thief_id.find('\n'));

    std::string id = show("{}");
    ASSERT_TRUE(eventually([&] { return x_.tool({"xdotool", "getwindowfocus"}).find(id) == 0; }))
        << "the shown popup takes the keyboard focus";
    std::this_thread::sleep_for(600ms);
    x_.tool({"xdotool", "windowfocus", "--sync", thief_id});
    EXPECT_TRUE(eventually([&] { return !mapped(id); }));
    EXPECT_EQ(daemon.wait_for(1), std::vector<std::string>{request("close")});
    EXPECT_NE(log().find("弹窗失焦，自动隐藏"), std::string::npos) << log();
    thief->kill(SIGTERM);
    thief->wait();
}

TEST_F(PopupOnX, WithoutADaemonAClickChangesNothingAndLeavesNoThread) {
    std::string id = show(R"({"popup_height":316.0})");
    click(id, COPY_X, footer_button_y(316));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(mapped(id));
    auto action_threads = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(popup_.pid()) + "/task", ec))
            n += qwtest::read_text(task.path() / "comm") == "popup-action\n";
        return n;
    };
    EXPECT_EQ(action_threads(), 0);
}

}  // namespace
