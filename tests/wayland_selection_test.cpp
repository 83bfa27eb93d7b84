// Reading the PRIMARY selection and the clipboard from a real headless sway, with selection
// owners that offer exact MIME type sets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "selection.hpp"
#include "support/sway.hpp"
#include "support/test_support.hpp"
#include "wayland.hpp"

using qwtest::SelectionOwner;
using qwtest::Sway;

namespace {

// Formats a result for assertion messages: "ok: " plus the text on success, otherwise the error's
// display string.
std::string error_text(const qw::Result<std::string>& r) { return r ? "ok: " + r.value() : r.error().display(); }

class WaylandSelection : public ::testing::Test {
protected:
    // The reads below run inside the test process, not in a child, so the fixture's sway settings
    // are applied to this process.
    void SetUp() override { sway.apply_to_process(); }
    Sway sway;
};

// One row: the types the owner offers, in its order, and the single type the reader must request.
struct MimeCase {
    const char* name;
    std::vector<std::string> offered;
    const char* chosen;  // nullptr: nothing is text
};

TEST_F(WaylandSelection, ChoosesTheTextTypeByPreference) {
    // Preferred types win regardless of order (charset utf-8 plain over plain, UTF8_STRING over
    // html); otherwise the first offered text type wins, e.g. x-shellscript over text/plain. Names
    // match exactly and case-sensitively, so "Text/Plain" and "utf8_string" count as no text.
    const MimeCase cases[] = {
        {"utf8 plain before plain", {"text/plain", "text/plain;charset=utf-8"}, "text/plain;charset=utf-8"},
        {"UTF8_STRING before html", {"text/html", "UTF8_STRING"}, "UTF8_STRING"},
        {"html alone", {"text/html"}, "text/html"},
        {"json anywhere in the name", {"image/png", "application/json"}, "application/json"},
        {"xml suffix", {"application/xml"}, "application/xml"},
        {"first text type in the owner's order", {"application/x-shellscript", "text/plain"}, "application/x-shellscript"},
        {"yaml suffix", {"image/png", "application/x-yaml"}, "application/x-yaml"},
        {"csv suffix", {"text-nope/x", "application/csv"}, "application/csv"},
        {"ini suffix", {"application/ini"}, "application/ini"},
        {"legacy X names", {"image/png", "STRING", "TEXT"}, "STRING"},
        {"exact, case-sensitive names", {"Text/Plain", "utf8_string", "image/png"}, nullptr},
        {"image only", {"image/png"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh owner per case replaces the previous primary selection; data naming the case
        // exposes a stale owner.
        SelectionOwner owner(sway, {.primary = true, .types = c.offered, .data = std::string("data of ") + c.name});
        auto r = qw::read_wayland_selection(true);
        if (c.chosen) {
            ASSERT_TRUE(r) << error_text(r);
            EXPECT_EQ(*r, std::string("data of ") + c.name);
            // The owner records each requested type, so one entry proves the reader asks for one
            // type only.
            EXPECT_EQ(owner.requests(), std::vector<std::string>{c.chosen});
        } else {
            // With no text type the read fails before requesting any data.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), "读取 Wayland 剪贴板失败: No suitable type of content copied");
            EXPECT_TRUE(owner.requests().empty());
        }
    }
}

TEST_F(WaylandSelection, PrimaryAndClipboardAreReadApart) {
    SelectionOwner primary(sway, {.primary = true, .types = {"text/plain"}, .data = "  selected\twith blanks \n"});
    SelectionOwner clipboard(sway, {.primary = false, .types = {"UTF8_STRING"}, .data = "copied 中文"});
    // Both selections live in the same sway at once; each read must reach only its own owner.
    auto p = qw::read_wayland_selection(true);
    auto c = qw::read_wayland_selection(false);
    ASSERT_TRUE(p) << error_text(p);
    ASSERT_TRUE(c) << error_text(c);
    EXPECT_EQ(*p, "  selected\twith blanks \n");  // returned exactly, not trimmed
    EXPECT_EQ(*c, "copied 中文");
}

TEST_F(WaylandSelection, EmptySelectionsAreReported) {
    // A fresh sway owns neither selection, so both reads fail with the same message.
    for (bool primary : {true, false}) {
        auto r = qw::read_wayland_selection(primary);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "读取 Wayland 剪贴板失败: The clipboard of the requested seat is empty");
    }
    // An offer that holds zero bytes is a success with the empty text.
    SelectionOwner owner(sway, {.primary = true, .types = {"text/plain"}, .data = ""});
    auto r = qw::read_wayland_selection(true);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "");
}

TEST_F(WaylandSelection, BytesThatAreNotUtf8AreRefused) {
    // 0xff and 0xfe never appear in UTF-8, so the read fails at the content stage, not at the
    // Wayland stage.
    SelectionOwner owner(sway, {.primary = true, .types = {"text/plain"}, .data = "ab\xff\xfe"});
    auto r = qw::read_wayland_selection(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "读取剪贴板内容失败: stream did not contain valid UTF-8");
}

TEST_F(WaylandSelection, WlCopySelectionsAreReadAndReplaced) {
    ASSERT_EQ(sway.run_client({"wl-copy", "--primary", "from wl-copy"}), 0);
    auto r = qw::read_wayland_selection(true);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "from wl-copy");
    // A newer owner replaces it; wl-copy's server then quits.
    SelectionOwner owner(sway, {.primary = true, .types = {"text/plain"}, .data = "newer"});
    // The second read must reach the newer owner, not the one wl-copy left behind.
    r = qw::read_wayland_selection(true);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "newer");
}

TEST_F(WaylandSelection, OwnerThatNeverWritesIsCutOffAtTheTimeLimit) {
    SelectionOwner owner(sway, {.primary = true, .types = {"text/plain"}, .data = "never sent", .hang = true});
    // Limits are {time limit, byte cap}: 300 ms and 1 << 20 = 1048576 bytes; the owner never
    // writes, so the time limit ends the read after the type was requested.
    auto r = qw::read_wayland_selection(true, {std::chrono::milliseconds(300), 1 << 20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "读取剪贴板内容失败: 读取超时（300 毫秒）");
    EXPECT_EQ(owner.requests(), std::vector<std::string>{"text/plain"});
}

TEST_F(WaylandSelection, ContentBeyondTheSizeCapIsRefused) {
    SelectionOwner owner(sway, {.primary = true, .types = {"text/plain"}, .data = std::string(300000, 'x')});
    // 300000 bytes against a 200000 cap is refused; the second read with a cap of exactly 300000
    // succeeds, so the cap is inclusive.
    auto r = qw::read_wayland_selection(true, {std::chrono::seconds(5), 200000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "读取剪贴板内容失败: 内容超过上限（200000 字节）");
    // Exactly at the cap is still read whole.
    r = qw::read_wayland_selection(true, {std::chrono::seconds(5), 300000});
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->size(), 300000u);
}

TEST_F(WaylandSelection, ConnectionSeesLaterSelectionChanges) {
    // The connection is opened directly and kept open to watch selection events arriving over
    // time.
    auto dc = qw::wayland::DataControl::open(2, true);
    ASSERT_TRUE(dc) << dc.error().display();
    // Nothing owns the primary selection yet, so there is no current offer.
    EXPECT_EQ((*dc)->current(true), nullptr);
    int changes = 0;
    (*dc)->on_selection = [&](bool primary) { changes += primary ? 1 : 0; };
    SelectionOwner owner(sway, {.primary = true, .types = {"image/png", "text/plain"}, .data = "watched"});
    // Dispatches events until the owner's offer arrives; every dispatch must succeed or the test
    // stops.
    while (!(*dc)->current(true)) {
        bool extra = false;
        ASSERT_TRUE((*dc)->wait_and_dispatch(-1, extra));
    }
    EXPECT_GE(changes, 1);
    // The offer keeps the owner's whole type list in its order, the non-text type included.
    EXPECT_EQ((*dc)->current(true)->mime_types, (std::vector<std::string>{"image/png", "text/plain"}));
    auto fd = (*dc)->receive(*(*dc)->current(true), "text/plain");
    ASSERT_TRUE(fd);
    // The descriptor is moved into the reader, which reads it to the end under the default
    // kTransferLimits.
    auto text = qw::read_offer_data(std::move(fd).value(), qw::kTransferLimits);
    ASSERT_TRUE(text) << error_text(text);
    EXPECT_EQ(*text, "watched");
}

// The display path names a socket that does not exist in an empty directory, and WAYLAND_SOCKET is
// unset so no inherited connection is used; the error carries an outer context message and an
// inner cause.
TEST(WaylandConnection, NoCompositorIsReported) {
    qwtest::TempDir dir;
    ::setenv("WAYLAND_DISPLAY", (dir.path / "wayland-none").c_str(), 1);
    ::unsetenv("WAYLAND_SOCKET");
    for (bool primary : {true, false}) {
        auto r = qw::read_wayland_selection(primary);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().messages().at(0), "读取 Wayland 剪贴板失败");
        EXPECT_EQ(r.error().messages().at(1), "Couldn't connect to the Wayland compositor");
    }
}

TEST(WaylandConnection, LibraryThatCannotBeLoadedIsNamed) {
    const std::string_view names[] = {"libqw-absent-wayland.so.0", "libqw-absent-wayland.so"};
    // Each candidate name is tried in turn, and the error must name every one that failed.
    auto r = qw::wayland::load_client_library(names);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    EXPECT_NE(text.find("libqw-absent-wayland.so.0"), std::string::npos) << text;
    EXPECT_NE(text.find("libqw-absent-wayland.so"), std::string::npos) << text;
    // A library that loads but lacks the functions is refused the same way.
    const std::string_view wrong[] = {"libm.so.6"};
    // libm loads but has no wl_display_connect, so the error names both the library and the
    // missing function.
    auto w = qw::wayland::load_client_library(wrong);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().display().find("libm.so.6"), std::string::npos);
    EXPECT_NE(w.error().display().find("wl_display_connect"), std::string::npos) << w.error().display();
}

TEST(WaylandConnection, DaemonDoesNotLinkTheWaylandLibrary) {
    qw::SpawnOptions o;
    // ldd lists the binary's linked libraries; libc in the output shows the listing worked, and no
    // "wayland" shows the Wayland library is only loaded at run time.
    o.argv = {"ldd", qwtest::bin_path("quillwing-daemon").string()};
    // Empty standard input and a 20-second limit.
    auto r = qw::run_to_end(o, "", std::chrono::seconds(20));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status.code, 0) << r->err;
    EXPECT_NE(r->out.find("libc.so"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("wayland"), std::string::npos) << r->out;
}

}  // namespace
