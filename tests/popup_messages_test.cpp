// The popup command stream: exact lines for given views, line counts and window heights, and
// what hide does to the daemon's state.
#include <gtest/gtest.h>

#include "engine.hpp"
#include "i18n.hpp"
#include "popup_host.hpp"
#include "popup_messages.hpp"

namespace {

// Concatenates s n times, so n = 0 gives an empty string. Inputs are sized by display columns:
// repeat("中", 39) is 39 wide characters, or 78 columns.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Pins the locale to "en" before every test, so the labels and language names in the expected
// lines are the English ones. SourceLanguageNames switches to zh-CN partway through, and the next
// SetUp undoes that.
class PopupMessages : public ::testing::Test {
protected:
    void SetUp() override { qw::set_current_locale("en"); }
};

TEST_F(PopupMessages, ShowLinesAreExact) {
    // Each expected line is compared byte for byte. Keys come in alphabetical order, heights print
    // as 236.0 and the line ends in a line feed.
    struct Case {
        const char* name;
        qw::PopupView view;
        bool busy;
        const char* status;
        std::string line;
    };
    const Case cases[] = {
        {"busy, empty view",
         {"", "", "auto", "zh-CN", "openai · gpt-4o-mini", false, false},
         true,
         "",
         R"({"fields":{"busy":true,"busy_text":"Translating…","copy_label":"Copy","error":false,)"
         R"("favorite_label":"Save","favorited":false,"popup_height":236.0,"provider_text":"openai · gpt-4o-mini",)"
         R"("replace_label":"Replace","result_text":"","source_lang_name":"Auto-detect","source_text":"",)"
         R"("speak_label":"Speak","status_text":"","target_lang_name":"简体中文"},"kind":"show"})"
         "\n"},
        {"CJK source over two lines, saved translation",
         {repeat("中", 39), "first\nsecond", "auto", "en", "openai", false, true},
         false,
         "openai · Done",
         R"({"fields":{"busy":false,"busy_text":"Translating…","copy_label":"Copy","error":false,)"
         R"("favorite_label":"Saved","favorited":true,"popup_height":296.0,"provider_text":"openai",)"
         R"("replace_label":"Replace","result_text":"first\nsecond","source_lang_name":"简体中文","source_text":")" +
             repeat("中", 39) +
             R"(","speak_label":"Speak","status_text":"openai · Done","target_lang_name":"English"},"kind":"show"})"
             "\n"},
        {"error chain with escapes and a long result",
         {" say \"hi\"\t\\ \x1f\r", repeat("x", 46 * 12), "de", "xx", "p", true, false},
         false,
         "Translation failed",
         R"({"fields":{"busy":false,"busy_text":"Translating…","copy_label":"Copy","error":true,)"
         R"("favorite_label":"Save","favorited":false,"popup_height":620.0,"provider_text":"p",)"
         R"("replace_label":"Replace","result_text":")" +
             repeat("x", 46 * 12) +
             R"(","source_lang_name":"Deutsch","source_text":" say \"hi\"\t\\ \u001f\r","speak_label":"Speak",)"
             R"("status_text":"Translation failed","target_lang_name":"Unknown language"},"kind":"show"})"
             "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Formats the fields as a "show" line; SCOPED_TRACE above names the case in any failure.
        EXPECT_EQ(qw::popup_message_line(qw::popup_show_fields(c.view, c.busy, c.status), "show"), c.line);
    }
}

TEST_F(PopupMessages, UpdateAndHideLinesAreExact) {
    // An update line carries exactly the fields it is given, with keys sorted, as in
    // favorite_label before favorited before status_text.
    EXPECT_EQ(qw::popup_message_line(qw::Json{{"status_text", "Speaking…"}}, "update"),
              "{\"fields\":{\"status_text\":\"Speaking…\"},\"kind\":\"update\"}\n");
    EXPECT_EQ(qw::popup_message_line(
                  qw::Json{{"status_text", "Saved"}, {"favorited", true}, {"favorite_label", "Saved"}}, "update"),
              "{\"fields\":{\"favorite_label\":\"Saved\",\"favorited\":true,\"status_text\":\"Saved\"},"
              "\"kind\":\"update\"}\n");
    // A hide never carries fields, whatever it is given.
    EXPECT_EQ(qw::popup_message_line(qw::Json(), "hide"), "{\"kind\":\"hide\"}\n");
    EXPECT_EQ(qw::popup_message_line(qw::Json{{"status_text", "x"}}, "hide"), "{\"kind\":\"hide\"}\n");
}

// Wide characters count two columns, so 76 columns hold 38 of them. The wide range starts at
// U+2E81, not U+2E80. Empty or blank-only text still counts one line. A trailing line feed adds
// none, CR LF breaks once, and each line wraps on its own: 47 r's at 46 columns make 2 lines, plus
// 1 makes 3.
TEST_F(PopupMessages, WrappedLineCounts) {
    struct Case {
        const char* name;
        std::string text;
        size_t width;
        size_t lines;
    };
    const Case cases[] = {
        {"empty", "", 76, 1},
        {"blanks only", " \t\n\u3000\n", 76, 1},
        {"76 ASCII", std::string(76, 'a'), 76, 1},
        {"77 ASCII", std::string(77, 'a'), 76, 2},
        {"38 Chinese", repeat("中", 38), 76, 1},
        {"39 Chinese", repeat("中", 39), 76, 2},
        {"U+2E80 is narrow", repeat("\u2E80", 76), 76, 1},
        {"U+2E81 is wide", repeat("\u2E81", 39), 76, 2},
        {"emoji are wide", repeat("\U0001F600", 24), 46, 2},
        {"empty line between words", "one\n\ntwo", 76, 3},
        {"final line feed starts nothing", "word\n", 76, 1},
        {"CR LF is one break", "a\r\nb", 76, 2},
        {"each line wraps alone", std::string(47, 'r') + "\n" + std::string(46, 'r'), 46, 3},
        {"mixed widths", "ab" + repeat("中", 22), 46, 1},
        {"mixed widths over", "abc" + repeat("中", 22), 46, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qw::wrapped_line_count(c.text, c.width), c.lines);
    }
}

TEST_F(PopupMessages, HeightFollowsTheLineCountsWithinItsBounds) {
    // The base is 236 for one source and one result line. Each extra source line adds 24 and each
    // extra result line adds 36. At 11 result lines that gives 236 + 10·36 = 596; at 12 it would
    // be 632, so it is capped at 620.
    EXPECT_EQ(qw::popup_height(1, 1), 236.0);
    EXPECT_EQ(qw::popup_height(2, 1), 260.0);
    EXPECT_EQ(qw::popup_height(1, 11), 596.0);
    EXPECT_EQ(qw::popup_height(1, 12), 620.0);
    // Huge counts still land on the cap instead of overflowing.
    EXPECT_EQ(qw::popup_height(100000, 100000), 620.0);
    // A long source alone is enough to reach the top too.
    qw::PopupView v{repeat("長", 38 * 30), "", "auto", "en", "", false, false};
    EXPECT_EQ(qw::popup_show_fields(v, false, "")["popup_height"].get<double>(), 620.0);
}

TEST_F(PopupMessages, SourceLanguageNames) {
    struct Case {
        const char* lang;
        const char* text;
        const char* name;
    };
    // With "auto", blank text reads as Auto-detect. Otherwise the name is guessed from the script,
    // and digits with punctuation count as English. An explicit code wins over the text, and codes
    // match case-sensitively, so "Auto" is unknown.
    const Case cases[] = {
        {"auto", "", "Auto-detect"},
        {"auto", "  \n ", "Auto-detect"},
        {"auto", "こんにちは世界", "日本語"},
        {"auto", "12345 !?", "English"},
        {"auto", "Привет", "Русский"},
        {"de", "こんにちは", "Deutsch"},
        {"Auto", "", "Unknown language"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " / " + c.text);
        EXPECT_EQ(qw::source_lang_display_name(c.lang, c.text), c.name);
    }
    qw::set_current_locale("zh-CN");
    // Under zh-CN the auto name is the localized "lang.auto" text, not the English words.
    EXPECT_EQ(qw::source_lang_display_name("auto", ""), qw::localized_text("lang.auto"));
    EXPECT_NE(qw::source_lang_display_name("auto", ""), "Auto-detect");
}

TEST_F(PopupMessages, HideWithoutPopupStillHidesAndSuppresses) {
    qw::EngineState state;
    qw::PopupHost host;
    state.popup_visible->store(true);
    // UINT64_MAX checks that hide sets a new deadline rather than keeping the larger one.
    state.suppress_until_ms->store(UINT64_MAX);  // replaced, not raised
    uint64_t before = qw::unix_now_ms();
    // The host has no child process here; hide must still clear the visible flag and set the
    // suppression deadline.
    qw::popup_hide(state, host);
    uint64_t after = qw::unix_now_ms();
    EXPECT_FALSE(state.popup_visible->load());
    // Brackets the deadline between now+600 taken before and after the call.
    EXPECT_GE(state.suppress_until_ms->load(), before + 600);
    EXPECT_LE(state.suppress_until_ms->load(), after + 600);
    EXPECT_FALSE(host.child.has_value());  // a hide never starts a popup

    // An update sent to a host without a popup is dropped, not used to start one.
    qw::popup_update_status(host, "dropped");
    EXPECT_FALSE(host.child.has_value());
}

}  // namespace
