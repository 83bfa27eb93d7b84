// The frame writer on a real terminal: frames written as differences into a tmux pane, which
// must then show exactly the last frame (text, wide and combined characters, and colours);
// tmux giving clusters of many scripts the columns we give them, and rows of clusters it
// lays out otherwise keeping both their borders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "support/test_support.hpp"
#include "tui/screen.hpp"
#include "tui/term.hpp"
#include "tui/unicode.hpp"

using namespace qw::tui;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 20, kH = 5;
constexpr Style kText = Style::fg_only(Color::rgb(230, 233, 239));
constexpr Style kAccent = Style{Color::rgb(124, 156, 255), true, false};

// A private tmux server whose one pane shows the bytes of a file (cat then waits on the tty).
class TmuxPane {
public:
    explicit TmuxPane(const std::string& bytes, int width = kW, int height = kH) {
        file_ = dir_.path / "frames";
        qwtest::write_text(file_, bytes);
        socket_ = (dir_.path / "tmux.sock").string();
        auto r = run({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height), "cat",
                      file_.string(), "-"});
        ok_ = r.status.success();
    }
    ~TmuxPane() { run({"kill-server"}); }
    bool ok() const { return ok_; }

    std::string capture(bool colours) {
        std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
        if (colours) args.push_back("-e");
        return run(args).out;
    }

    // Captures until the pane shows `want` (the file is read asynchronously by cat).
    std::string wait_for(const std::string& want) {
        return wait_until([&](const std::string& got) { return got == want; });
    }
    std::string wait_until(const std::function<bool(const std::string&)>& done) {
        std::string got;
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            got = capture(false);
            if (done(got)) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }

private:
    qw::RunOutput run(std::vector<std::string> args) {
        qw::SpawnOptions o;
        o.argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.pipe_stdout = true;
        o.null_stderr = true;
        o.env_set = {{"LC_ALL", "C.UTF-8"}, {"TMUX", ""}};
        auto r = qw::run_to_end(o, {}, 20s);
        return r ? *r : qw::RunOutput{};
    }

    qwtest::TempDir dir_;
    std::filesystem::path file_;
    std::string socket_;
    bool ok_ = false;
};

// What capture-pane prints for a buffer: rows with trailing blanks removed.
std::string expected_capture(const Buffer& b) {
    std::string out;
    for (std::string row : b.rows_text()) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row + "\n";
    }
    return out;
}

}  // namespace

TEST(TuiTmux, DiffedFramesShowTheLastFrame) {
    Buffer f1(Rect{0, 0, kW, kH});
    f1.set_string(0, 0, " Quillwing ", kAccent, kW);
    f1.set_string(11, 0, "· 翻译", kText, kW);
    f1.set_string(0, 1, "e\xCC\x81tude 你好", kText, kW);
    f1.set_string(0, 2, "abcdefghijklmnopqr你", kText, kW);  // the wide character ends at the edge
    f1.set_string(0, 3, "\xF0\x9F\x98\x80 x", kText, kW);
    f1.set_string(0, 4, "╰────╯", Style::fg_only(Color::rgb(74, 81, 96)), kW);

    Buffer f2 = f1;
    f2.set_string(13, 0, "ab", kText, 2);              // a wide character replaced by two narrow
    f2.set_string(7, 1, "xy", kText, 2);                // narrow over the halves of two wide ones
    f2.set_string(17, 2, "R", kAccent, 1);              // the cell before the wide one at the edge
    f2.set_string(3, 3, "世", kText, 2);                // narrow replaced by wide
    f2.set_string(0, 1, "E\xCC\x81", kText, 1);         // a combined character changed

    std::string bytes(kClearScreen);
    write_frame_diff(Buffer(f1.area()), f1, bytes);
    write_frame_diff(f1, f2, bytes);
    TmuxPane pane(bytes);
    ASSERT_TRUE(pane.ok()) << "tmux did not start";
    EXPECT_EQ(pane.wait_for(expected_capture(f2)), expected_capture(f2));

    // Colours and bold reach the terminal as 24-bit foregrounds.
    std::string coloured = pane.capture(true);
    EXPECT_NE(coloured.find("\x1b[38;2;124;156;255m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[1m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[38;2;74;81;96m"), std::string::npos) << coloured;
}

TEST(TuiTmux, ManyRandomDiffsEndOnTheLastFrame) {
    const std::vector<std::string> glyphs = {"a", "b", " ", "你", "好", "─", "Z"};
    const std::vector<Style> styles = {Style{}, kText, kAccent, Style::fg_only(kWhite)};
    std::mt19937 rng(7);
    Buffer shown(Rect{0, 0, kW, kH});
    std::string bytes(kClearScreen);
    for (int frame = 0; frame < 200; ++frame) {
        Buffer next = shown;
        for (int e = 0; e < 6; ++e)
            next.set_string(static_cast<int>(rng() % kW), static_cast<int>(rng() % kH), glyphs[rng() % glyphs.size()],
                            styles[rng() % styles.size()], 2);
        write_frame_diff(shown, next, bytes);
        shown = std::move(next);
    }
    TmuxPane pane(bytes);
    ASSERT_TRUE(pane.ok()) << "tmux did not start";
    EXPECT_EQ(pane.wait_for(expected_capture(shown)), expected_capture(shown));
}

namespace {

// The columns tmux gives each word: the word, then as many '#' as the pane is wide; the ones
// that wrap onto the next row count them. Empty when tmux does not start.
std::vector<int> tmux_columns(const std::vector<std::string>& words) {
    const int width = 20;
    std::string bytes;
    for (const auto& w : words) bytes += w + std::string(width, '#') + "\n";
    TmuxPane pane(bytes, width, static_cast<int>(2 * words.size() + 1));
    if (!pane.ok()) return {};
    std::string screen = pane.wait_until([&](const std::string& s) {
        return std::count(s.begin(), s.end(), '#') == static_cast<long>(width * words.size());
    });
    std::istringstream rows(screen);
    std::vector<int> columns;
    for (const auto& w : words) {
        std::string first, second;
        std::getline(rows, first);
        std::getline(rows, second);
        EXPECT_EQ(first.substr(0, w.size()), w) << screen;
        columns.push_back(static_cast<int>(second.size()));
    }
    return columns;
}

}  // namespace

// Words whose clusters tmux lays out as wcwidth says: tmux must give each the columns we do.
TEST(TuiTmux, ColumnsAgreeWithTmuxForManyScripts) {
    const std::vector<std::string> words = {
        "हिन्दी", "क्षि", "தமிழ்", "கொ", "বাংলা", "ਪੰਜਾਬੀ", "ภาษาไทย", "น้ำ", "한국어",
        "\u1100\u1161\u11A8", "e\u0301tude", "a\u0301\u0323", "你好", "\U0001F44D", "\U0001F44D\U0001F3FD",
        "\U0001F1E9\U0001F1EA", "\u0600\u0661",
    };
    auto columns = tmux_columns(words);
    ASSERT_EQ(columns.size(), words.size()) << "tmux did not start";
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(columns[i], display_width(words[i])) << words[i];
}

// ZWJ sequences, which tmux draws narrower than foot and xterm do: never wider than counted,
// so the erase before them leaves blanks, never a cell drawn over.
TEST(TuiTmux, ZwjSequencesTakeNoMoreColumnsThanCounted) {
    const std::vector<std::string> words = {
        "\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
        "\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468",
        "\U0001F9D1\U0001F3FD\u200D\U0001F91D\u200D\U0001F9D1\U0001F3FB", "\U0001F3F3\uFE0F\u200D\U0001F308",
    };
    auto columns = tmux_columns(words);
    ASSERT_EQ(columns.size(), words.size()) << "tmux did not start";
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_LE(columns[i], display_width(words[i])) << words[i];
        EXPECT_GE(columns[i], 1) << words[i];
    }
}

// Bordered rows of Hindi and of emoji sequences, written as differences: rows whose clusters
// tmux lays out as we do show exactly the frame; rows with emoji sequences that tmux gives
// other columns (❤️ one, 👩🏽‍💻 four) still keep both borders and the text after them.
TEST(TuiTmux, RowsOfClustersKeepBothBorders) {
    const int w = 30, h = 4;
    const Style border = Style::fg_only(Color::rgb(74, 81, 96));
    auto frame = [&](const std::string& tail) {
        Buffer b(Rect{0, 0, w, h});
        for (int y = 0; y < h; ++y) {
            b.set_cell(0, y, "│", 1, border);
            b.set_cell(w - 1, y, "│", 1, border);
        }
        b.set_string(1, 0, "हिन्दी में अनुवाद" + tail, kText, w - 2);
        b.set_string(1, 1, "தமிழ் বাংলা ਪੰਜਾਬੀ" + tail, kText, w - 2);
        b.set_string(1, 2, "\u2764\uFE0F \U0001F469\U0001F3FD\u200D\U0001F4BB" + tail, kText, w - 2);
        b.set_string(1, 3, "\U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA" + tail, kText, w - 2);
        return b;
    };
    Buffer f1 = frame(" abc"), f2 = frame(" xyz");
    std::string bytes(kClearScreen);
    write_frame_diff(Buffer(f1.area()), f1, bytes);
    write_frame_diff(f1, f2, bytes);
    TmuxPane pane(bytes, w, h);
    ASSERT_TRUE(pane.ok()) << "tmux did not start";
    std::string screen = pane.wait_until([](const std::string& s) {
        return s.find("\U0001F1E9\U0001F1EA xyz") != std::string::npos;
    });
    std::istringstream in(screen);
    std::vector<std::string> rows;
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    std::vector<std::string> want;
    std::istringstream exp(expected_capture(f2));
    for (std::string r; std::getline(exp, r);) want.push_back(r);
    ASSERT_EQ(rows.size(), static_cast<size_t>(h)) << screen;
    EXPECT_EQ(rows[0], want[0]) << screen;
    EXPECT_EQ(rows[1], want[1]) << screen;
    EXPECT_EQ(rows[3], want[3]) << screen;
    // tmux gives ❤️ one column where we give two, and 👩🏽‍💻 four: the row keeps its borders.
    const std::string bar = "│";
    EXPECT_EQ(rows[2].substr(0, bar.size()), bar) << screen;
    EXPECT_EQ(rows[2].substr(rows[2].size() - bar.size()), bar) << screen;
    EXPECT_NE(rows[2].find(" xyz"), std::string::npos) << screen;
}
