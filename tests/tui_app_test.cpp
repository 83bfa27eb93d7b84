// The terminal UI's state in-process: each reply kind's changes to the App, the keys of both
// pages with the requests they hand to the socket thread, and the settings cycles. The socket
// thread is replaced by the channel ends themselves: the test reads what was sent and
// queues the replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "i18n.hpp"
#include "tui/app.hpp"
#include "tui/settings.hpp"

namespace {

using namespace std::chrono_literals;
using qw::Json;
using namespace qw::tui;

using Fields = std::map<std::string, std::string>;

// The App as the fields a reply or a key may change, plus the requests sent since the last
// look and the process's current locale.
class Harness {
public:
    // The App gets the request sender and the reply receiver; the harness keeps the other two ends
    // so the test can play the socket thread.
    Harness() {
        auto [req_tx, req_rx] = qw::ThreadChannel<ClientRequest>::make();
        auto [rep_tx, rep_rx] = qw::ThreadChannel<ClientReply>::make();
        requests_.emplace(std::move(req_rx));
        replies_.emplace(std::move(rep_tx));
        app.emplace(std::move(req_tx), std::move(rep_rx));
    }

    // Takes queued requests with a zero timeout until none is left, as "id cmd payload", e.g. "1
    // copy {}"; taking them consumes them, so each look sees only requests sent since the previous
    // one.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (;;) {
            bool timed_out = false;
            auto r = requests_->recv_for(0ms, timed_out);
            if (!r) return out;
            out.push_back(std::to_string(r->id) + " " + r->cmd + " " + r->payload.dump());
        }
    }

    // Calling this drains sent(), so a snapshot taken before an action holds earlier requests and
    // the one after holds only those the action sent.
    Fields fields() {
        const App& a = *app;
        std::string sent_text;
        for (const auto& s : sent()) sent_text += (sent_text.empty() ? "" : " | ") + s;
        return {{"result", a.result.str()},
                {"status", a.status},
                {"status_error", a.status_error ? "true" : "false"},
                {"source_lang", a.source_lang},
                {"target_lang", a.target_lang},
                {"launch_mode", a.launch_mode},
                {"provider_summary", a.provider_summary},
                {"hotkey_summary", a.hotkey_summary},
                {"auto_speak", a.auto_speak ? "true" : "false"},
                {"auto_selection", a.auto_selection ? "true" : "false"},
                {"ui_language_setting", a.ui_language_setting},
                {"busy", a.busy ? "true" : "false"},
                {"result_scroll", std::to_string(a.result_scroll)},
                {"last_source", a.last_source},
                {"input", a.input_area.text()},
                {"mode", a.tui_mode == TuiMode::Translate ? "translate" : "settings"},
                {"selected_row", std::to_string(a.selected_row)},
                {"locale", *qw::current_locale()},
                {"sent", sent_text}};
    }

    // The fields that differ between two looks, with their new values.
    static Fields changes(const Fields& before, const Fields& after) {
        // Both maps come from fields() and hold the same keys, which before.at relies on.
        Fields out;
        for (const auto& [k, v] : after)
            if (before.at(k) != v) out[k] = v;
        return out;
    }

    // Dropping the receiving end makes every later send from the App fail, as when the socket
    // thread has exited.
    void close_socket_thread() { requests_.reset(); }
    void queue_reply(ClientReply r) { replies_->send(std::move(r)); }

    // Optional so that it is built in the constructor, once the channel ends it takes exist.
    std::optional<App> app;

private:
    // Optional so that close_socket_thread can drop it while the App lives on.
    std::optional<RequestReceiver> requests_;
    std::optional<ReplySender> replies_;
};

// Id 0 is enough here because apply_reply is given the request kind directly and never matches
// ids.
ClientReply data(Json d) { return ClientReply{0, true, std::move(d), {}}; }
ClientReply error(std::string text) { return ClientReply{0, false, nullptr, std::move(text)}; }

class TuiApp : public ::testing::Test {
protected:
    // English texts are expected throughout; some cases switch the locale, so the destructor sets
    // it back for the next test.
    TuiApp() {
        ::setenv("LANGUAGE", "en", 1);
        qw::set_current_locale("en");
    }
    ~TuiApp() override { qw::set_current_locale("en"); }
};

// Each case starts from a fresh App, applies one reply and compares only the fields that changed,
// so any field changed beyond the expected ones fails the case.
TEST_F(TuiApp, EachReplyKindChangesExactlyItsFields) {
    struct Case {
        const char* name;
        std::function<void(App&)> before;
        RequestKind kind;
        ClientReply reply;
        Fields expected;
    };
    auto none = [](App&) {};
    // The scroll of 7 lets the translate cases show that a result resets it to 0.
    auto busy = [](App& a) {
        a.busy = true;
        a.result_scroll = 7;
    };
    // An input holding text lets the swap and selection cases show that a translation is sent.
    auto typed = [](App& a) { a.input_area.set_text("hello"); };
    // A status already shown lets the next case show that a state reply with no status keeps it.
    auto with_status = [](App& a) { a.status = "kept"; };
    // "state, the setting alone picks the locale" has no ui_language member, so "fr" comes from
    // ui_language_setting and the status is shown as "Prêt"; "xx" is not a supported setting, so
    // the locale stays en.
    const std::vector<Case> cases = {
        {"state, every member", none, RequestKind::State,
         data({{"provider_summary", "loop · libre"}, {"source_lang", "en"}, {"target_lang", "de"},
               {"launch_mode", "resident"}, {"hotkey_summary", "H"}, {"auto_speak", true},
               {"auto_selection", true}, {"status_error", true}, {"status", "S"}, {"ui_language", "ja"},
               {"ui_language_setting", "ja"}}),
         {{"provider_summary", "loop · libre"}, {"source_lang", "en"}, {"target_lang", "de"},
          {"launch_mode", "resident"}, {"hotkey_summary", "H"}, {"auto_speak", "true"}, {"auto_selection", "true"},
          {"status_error", "true"}, {"status", "S"}, {"ui_language_setting", "ja"}, {"locale", "ja"}}},
        {"state, nothing: texts emptied, flags kept, ready shown", none, RequestKind::State, data(Json::object()),
         {{"source_lang", ""}, {"target_lang", ""}, {"launch_mode", ""}, {"status", "Ready"}}},
        {"state, flags of the wrong type are ignored", none, RequestKind::State,
         data({{"auto_speak", "true"}, {"status_error", 1}, {"source_lang", 5}, {"target_lang", "zh-CN"}}),
         {{"source_lang", ""}, {"launch_mode", ""}, {"status", "Ready"}}},
        {"state, an unknown interface setting is not applied", none, RequestKind::State,
         data({{"ui_language_setting", "xx"}, {"ui_language", "de"}, {"target_lang", "zh-CN"}, {"source_lang", "auto"},
               {"launch_mode", "window"}}),
         {{"status", "Ready"}}},
        {"state, the setting alone picks the locale", none, RequestKind::State,
         data({{"ui_language_setting", "fr"}, {"target_lang", "zh-CN"}, {"source_lang", "auto"}, {"launch_mode", "window"}}),
         {{"status", "Prêt"}, {"ui_language_setting", "fr"}, {"locale", "fr"}}},
        {"state, an empty status keeps a shown one", with_status, RequestKind::State,
         data({{"target_lang", "zh-CN"}, {"source_lang", "auto"}, {"launch_mode", "window"}}), {}},
        {"state error sets the text but not the error colour", none, RequestKind::State, error("坏了"),
         {{"status", "坏了"}}},
        {"translate", busy, RequestKind::Translate,
         data({{"text", "T:hello"}, {"provider", "loopback"}, {"source_lang", "en"}, {"target_lang", ""}}),
         {{"busy", "false"}, {"result", "T:hello"}, {"source_lang", "en"}, {"result_scroll", "0"},
          {"status", "loopback · Done"}}},
        {"translate without a provider", busy, RequestKind::Translate, data({{"text", "x"}}),
         {{"busy", "false"}, {"result", "x"}, {"result_scroll", "0"}, {"status", "Done"}}},
        {"translate error clears busy only", busy, RequestKind::Translate, error("翻译失败"),
         {{"busy", "false"}, {"status", "翻译失败"}, {"status_error", "true"}}},
        {"swap with a blank input", none, RequestKind::SwapLangs, data({{"source_lang", "zh-CN"}, {"target_lang", "en"}}),
         {{"source_lang", "zh-CN"}, {"target_lang", "en"}, {"status", "Languages swapped"}}},
        {"swap with text translates it in the new direction", typed, RequestKind::SwapLangs,
         data({{"source_lang", "zh-CN"}, {"target_lang", "en"}}),
         {{"source_lang", "zh-CN"}, {"target_lang", "en"}, {"busy", "true"}, {"status", "Translating…"},
          {"last_source", "hello"},
          {"sent", "1 translate {\"source_lang\":\"zh-CN\",\"target_lang\":\"en\",\"text\":\"hello\"}"}}},
        {"favorite saved", none, RequestKind::Favorite, data({{"favorited", true}}), {{"status", "Saved"}}},
        {"favorite removed", none, RequestKind::Favorite, data({{"favorited", false}}),
         {{"status", "Removed from saved"}}},
        {"favorite as a text is not true", none, RequestKind::Favorite, data({{"favorited", "true"}}),
         {{"status", "Removed from saved"}}},
        {"copy", none, RequestKind::Copy, data({{"copied", true}}), {{"status", "Copied to clipboard"}}},
        {"copy error", none, RequestKind::Copy, error("wl-copy 失败"),
         {{"status", "wl-copy 失败"}, {"status_error", "true"}}},
        {"speak", none, RequestKind::Speak, data({{"spoken", true}}), {{"status", "Speaking…"}}},
        {"open config", none, RequestKind::OpenConfig, data({{"opened", true}}),
         {{"status", "Configuration file opened"}}},
        {"settings, behavior: no status change", none, RequestKind::Settings,
         data({{"auto_speak", true}, {"auto_selection", false}}), {{"auto_speak", "true"}}},
        {"settings, languages and mode taken when not empty", none, RequestKind::Settings,
         data({{"source_lang", ""}, {"target_lang", "ja"}, {"launch_mode", "resident"}}),
         {{"target_lang", "ja"}, {"launch_mode", "resident"}}},
        {"settings, interface language: applied, ready, state asked", none, RequestKind::Settings,
         data({{"ui_language", "de"}, {"ui_language_setting", "de"}}),
         {{"ui_language_setting", "de"}, {"locale", "de"}, {"status", "Bereit"}, {"sent", "1 state {}"}}},
        {"settings error keeps the values", none, RequestKind::Settings, error("launch_mode must be window or resident"),
         {{"status", "launch_mode must be window or resident"}, {"status_error", "true"}}},
        {"selection replaces the input and translates", typed, RequestKind::SelectionText,
         data({{"text", " sel\nline2"}}),
         {{"input", " sel\nline2"}, {"busy", "true"}, {"status", "Translating…"}, {"last_source", " sel\nline2"},
          {"sent", "1 translate {\"source_lang\":\"auto\",\"target_lang\":\"zh-CN\",\"text\":\" sel\\nline2\"}"}}},
        {"selection while busy replaces the input only",
         [](App& a) {
             // Busy means no translation is started: only the input is replaced and nothing is
             // sent.
             a.busy = true;
             a.input_area.set_text("old");
         },
         RequestKind::SelectionText, data({{"text", "new"}}), {{"input", "new"}}},
        {"blank selection does nothing", typed, RequestKind::SelectionText, data({{"text", " \n\t"}}), {}},
        {"selection error is dropped", typed, RequestKind::SelectionText, error("x"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case because earlier cases switch the locale and the fixture sets it
        // only once per test.
        qw::set_current_locale("en");
        Harness h;
        c.before(*h.app);
        Fields before = h.fields();
        apply_reply(*h.app, c.kind, c.reply);
        EXPECT_EQ(Harness::changes(before, h.fields()), c.expected);
    }
}

// Two requests get ids 1 and 2; a reply to 2 and a stray reply to 42 are queued. The stray is
// dropped without touching the status, id 1 stays pending, and a drain with nothing queued returns
// false.
TEST_F(TuiApp, RepliesAreMatchedToPendingRequestsById) {
    Harness h;
    App& app = *h.app;
    ASSERT_TRUE(send_request(app, "copy", Json::object(), RequestKind::Copy));
    ASSERT_TRUE(send_request(app, "open_config", Json::object(), RequestKind::OpenConfig));
    EXPECT_EQ(h.sent(), (std::vector<std::string>{"1 copy {}", "2 open_config {}"}));
    h.queue_reply(ClientReply{2, true, Json::object(), {}});
    h.queue_reply(ClientReply{42, false, nullptr, "stray"});
    EXPECT_TRUE(drain_replies(app));
    EXPECT_EQ(app.status, "Configuration file opened");
    ASSERT_EQ(app.pending.size(), 1u);
    EXPECT_EQ(app.pending[0].id, 1u);
    EXPECT_FALSE(drain_replies(app));
    h.queue_reply(ClientReply{1, true, Json::object(), {}});
    EXPECT_TRUE(drain_replies(app));
    EXPECT_EQ(app.status, "Copied to clipboard");
    EXPECT_TRUE(app.pending.empty());
}

// With the receiver gone the send fails: busy is not set, the error is shown and nothing is left
// pending, yet next_id has still gone from 1 to 2.
TEST_F(TuiApp, SendingWithTheSocketThreadGoneShowsDaemonDown) {
    Harness h;
    App& app = *h.app;
    app.input_area.set_text("text");
    h.close_socket_thread();
    start_translate(app);
    EXPECT_FALSE(app.busy);
    EXPECT_EQ(app.status, "The connection to the daemon is closed");
    EXPECT_TRUE(app.status_error);
    EXPECT_TRUE(app.pending.empty());
    EXPECT_EQ(app.next_id, 2u);  // the identifier is used up all the same
}

// The state request goes first and takes id 1, then the selection request takes id 2.
TEST_F(TuiApp, StartRequestsStateThenSelection) {
    Harness h;
    h.app->with_selection = true;
    send_initial_requests(*h.app);
    EXPECT_EQ(h.sent(), (std::vector<std::string>{"1 state {}", "2 selection_text {}"}));
}

KeyEvent ctrl(char32_t c) { return KeyEvent::chr(c, kCtrl); }

// An input holding "x" with the cursor after it.
std::function<void(App&)> typed_x() {
    return [](App& a) { a.input_area.set_text("x", {0, 1}); };
}

// Translate-page keys: what each sends and shows, from a given App.
TEST_F(TuiApp, TranslatePageKeys) {
    struct Case {
        const char* name;
        std::function<void(App&)> before;
        KeyEvent key;
        Fields expected;
        bool keeps_running = true;
    };
    auto none = [](App&) {};
    auto with_result = [](App& a) {
        a.result.set("R");
        a.target_lang = "de";
        a.input_area.set_text("in");
    };
    auto translated = [](App& a) {
        a.result.set("R");
        a.last_source = "src";
        a.input_area.set_text("changed");
    };
    // Page Down from 0 moves the scroll by 5; scrolling stops at 0 and at 65535, as the cases from
    // 3 and 65533 show.
    const std::vector<Case> cases = {
        {"Ctrl+C quits", none, ctrl('c'), {}, false},
        {"Ctrl+Q quits", none, ctrl('q'), {}, false},
        {"Ctrl with upper-case Q does not quit", none, KeyEvent::chr('Q', kCtrl), {}},
        {"Enter on a blank input", [](App& a) { a.input_area.set_text("  \n "); }, KeyEvent::of(Key::Enter),
         {{"status", "Input is empty"}, {"status_error", "true"}}},
        {"Enter translates the untrimmed text", [](App& a) { a.input_area.set_text(" a\nb "); },
         KeyEvent::of(Key::Enter),
         {{"busy", "true"}, {"status", "Translating…"}, {"last_source", " a\nb "},
          {"sent", "1 translate {\"source_lang\":\"auto\",\"target_lang\":\"zh-CN\",\"text\":\" a\\nb \"}"}}},
        {"Enter while busy",
         [](App& a) {
             a.busy = true;
             a.input_area.set_text("x");
         },
         KeyEvent::of(Key::Enter), {}},
        {"Alt+Enter breaks the line", typed_x(), KeyEvent::of(Key::Enter, kAlt), {{"input", "x\n"}}},
        {"Shift+Enter breaks the line", typed_x(), KeyEvent::of(Key::Enter, kShift), {{"input", "x\n"}}},
        {"Ctrl+J breaks the line", typed_x(), ctrl('j'), {{"input", "x\n"}}},
        {"characters go to the input", typed_x(), KeyEvent::chr(U'é'), {{"input", "xé"}}},
        {"Ctrl+other does nothing", typed_x(), ctrl('x'), {}},
        {"Esc does nothing", typed_x(), KeyEvent::of(Key::Esc), {}},
        {"Ctrl+Y without a result", none, ctrl('y'),
         {{"status", "No translation to copy"}, {"status_error", "true"}}},
        {"Ctrl+Y copies the result", with_result, ctrl('y'), {{"sent", "1 copy {\"text\":\"R\"}"}}},
        {"Ctrl+R without a result", none, ctrl('r'),
         {{"status", "No translation to speak"}, {"status_error", "true"}}},
        {"Ctrl+R speaks in the target language", with_result, ctrl('r'),
         {{"status", "Speaking…"}, {"sent", "1 speak {\"lang\":\"de\",\"text\":\"R\"}"}}},
        {"Ctrl+D without a result", none, ctrl('d'),
         {{"status", "No translation to save"}, {"status_error", "true"}}},
        {"Ctrl+D saves the last source, not the edited input", translated, ctrl('d'),
         {{"sent", "1 favorite {\"source\":\"src\",\"source_lang\":\"auto\",\"target\":\"R\",\"target_lang\":\"zh-CN\"}"}}},
        {"Ctrl+D falls back to the input", with_result, ctrl('d'),
         {{"sent", "1 favorite {\"source\":\"in\",\"source_lang\":\"auto\",\"target\":\"R\",\"target_lang\":\"de\"}"}}},
        {"Ctrl+S swaps even while busy with an empty input", [](App& a) { a.busy = true; }, ctrl('s'),
         {{"sent", "1 swap_langs {\"source_text\":\"\"}"}}},
        {"Page Down scrolls past the end", none, KeyEvent::of(Key::PageDown), {{"result_scroll", "5"}}},
        {"Page Up stops at 0", [](App& a) { a.result_scroll = 3; }, KeyEvent::of(Key::PageUp), {{"result_scroll", "0"}}},
        {"Page Down stops at 65535", [](App& a) { a.result_scroll = 65533; }, KeyEvent::of(Key::PageDown),
         {{"result_scroll", "65535"}}},
        {"F2 opens the settings", none, KeyEvent::function(2), {{"mode", "settings"}}},
        {"F3 goes to the input and does nothing there", typed_x(), KeyEvent::function(3), {}},
    };
    // handle_key_event returns whether the UI keeps running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.before(*h.app);
        Fields before = h.fields();
        EXPECT_EQ(handle_key_event(*h.app, c.key), c.keeps_running);
        EXPECT_EQ(Harness::changes(before, h.fields()), c.expected);
    }
}

// The cursor sits between "a" and "b", so the paste lands there even on the settings page; it
// marks the App dirty and sends nothing.
TEST_F(TuiApp, PasteLandsInTheInputOnEitherPage) {
    Harness h;
    App& app = *h.app;
    app.tui_mode = TuiMode::Settings;
    app.input_area.set_text("ab", {0, 1});
    app.dirty = false;
    handle_paste(app, "1\n\n2");
    EXPECT_EQ(app.input_area.text(), "a1\n\n2b");
    EXPECT_TRUE(app.dirty);
    EXPECT_TRUE(h.sent().empty());
}

// An unknown code counts as index 0 of its list, so +1 gives the second entry and -1 wraps to the
// last. The cases show that the source list starts "auto", "zh-CN", the target list starts
// "zh-CN", "zh-TW", and both end with "hi".
TEST_F(TuiApp, LanguageCyclesWrapAtBothEnds) {
    struct Case {
        const char* code;
        int direction;
        LangList which;
        const char* expected;
    };
    const Case cases[] = {
        {"hi", +1, LangList::Target, "zh-CN"}, {"hi", +1, LangList::Source, "auto"},
        {"auto", -1, LangList::Source, "hi"},  {"zh-CN", -1, LangList::Target, "hi"},
        {"auto", +1, LangList::Target, "zh-TW"},  // not in the target list: counts as its first entry
        {"auto", -1, LangList::Target, "hi"},    {"xx", +1, LangList::Source, "zh-CN"},
        {"EN", +1, LangList::Source, "zh-CN"},   // codes compare exactly
        {"en", +1, LangList::Source, "ja"},      {"en", -1, LangList::Target, "zh-TW"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cycle_lang_code(c.code, c.direction, c.which), c.expected)
            << c.code << " " << c.direction << " " << (c.which == LangList::Source ? "source" : "target");
}

// Settings-page keys on each row: the optimistic change and the one request it sends.
TEST_F(TuiApp, SettingsPageKeys) {
    // The cases use rows 0 to 8: launch mode, interface language, automatic speech, automatic
    // selection, source, target, provider, open configuration and Back. A change is shown at once
    // and sends exactly one request.
    struct Case {
        const char* name;
        unsigned row;
        std::function<void(App&)> before;
        KeyEvent key;
        Fields expected;
    };
    auto none = [](App&) {};
    const std::vector<Case> cases = {
        {"Up from the first row selects Back", 0, none, KeyEvent::of(Key::Up), {{"selected_row", "8"}}},
        {"k moves up", 3, none, KeyEvent::chr('k'), {{"selected_row", "2"}}},
        {"Ctrl+k acts like k", 3, none, KeyEvent::chr('k', kCtrl), {{"selected_row", "2"}}},
        {"Down from Back selects the first row", 8, none, KeyEvent::of(Key::Down), {{"selected_row", "0"}}},
        {"j moves down", 0, none, KeyEvent::chr('j'), {{"selected_row", "1"}}},
        {"Enter toggles the launch mode", 0, none, KeyEvent::of(Key::Enter),
         {{"launch_mode", "resident"}, {"sent", "1 set_launch_mode {\"mode\":\"resident\"}"}}},
        {"Left toggles the launch mode back", 0, [](App& a) { a.launch_mode = "resident"; }, KeyEvent::of(Key::Left),
         {{"launch_mode", "window"}, {"sent", "1 set_launch_mode {\"mode\":\"window\"}"}}},
        {"an empty launch mode toggles to resident", 0, [](App& a) { a.launch_mode = ""; }, KeyEvent::of(Key::Right),
         {{"launch_mode", "resident"}, {"sent", "1 set_launch_mode {\"mode\":\"resident\"}"}}},
        {"Space toggles automatic speech", 2, none, KeyEvent::chr(' '),
         {{"auto_speak", "true"}, {"sent", "1 set_behavior {\"auto_speak\":true}"}}},
        {"Enter toggles automatic selection", 3, [](App& a) { a.auto_selection = true; }, KeyEvent::of(Key::Enter),
         {{"auto_selection", "false"}, {"sent", "1 set_behavior {\"auto_selection\":false}"}}},
        {"Right on the source sends only the source", 4, [](App& a) { a.source_lang = "hi"; },
         KeyEvent::of(Key::Right), {{"source_lang", "auto"}, {"sent", "1 set_langs {\"source_lang\":\"auto\"}"}}},
        {"Left on the target", 5, none, KeyEvent::of(Key::Left),
         {{"target_lang", "hi"}, {"sent", "1 set_langs {\"target_lang\":\"hi\"}"}}},
        {"Enter on the target steps forward", 5, [](App& a) { a.target_lang = "hi"; }, KeyEvent::of(Key::Enter),
         {{"target_lang", "zh-CN"}, {"sent", "1 set_langs {\"target_lang\":\"zh-CN\"}"}}},
        {"Right on the interface language from pt wraps to auto", 1, [](App& a) { a.ui_language_setting = "pt"; },
         KeyEvent::of(Key::Right),
         {{"ui_language_setting", "auto"}, {"status", "Ready"}, {"sent", "1 set_ui_language {\"language\":\"auto\"}"}}},
        {"Left on the interface language from auto goes to pt and applies it at once", 1, none,
         KeyEvent::of(Key::Left),
         {{"ui_language_setting", "pt"}, {"locale", "pt"}, {"status", "Pronto"},
          {"sent", "1 set_ui_language {\"language\":\"pt\"}"}}},
        {"an unsupported interface setting counts as auto", 1, [](App& a) { a.ui_language_setting = "xx"; },
         KeyEvent::of(Key::Enter),
         {{"ui_language_setting", "zh-CN"}, {"locale", "zh-CN"}, {"status", "就绪"},
          {"sent", "1 set_ui_language {\"language\":\"zh-CN\"}"}}},
        {"Enter on Open configuration", 7, none, KeyEvent::of(Key::Enter), {{"sent", "1 open_config {}"}}},
        {"Enter on Back leaves and refreshes", 8, none, KeyEvent::of(Key::Enter),
         {{"mode", "translate"}, {"sent", "1 state {}"}}},
        {"Esc leaves without sending", 4, none, KeyEvent::of(Key::Esc), {{"mode", "translate"}}},
        {"F2 leaves without sending", 4, none, KeyEvent::function(2), {{"mode", "translate"}}},
        {"r refreshes", 4, none, KeyEvent::chr('r'), {{"sent", "1 state {}"}}},
        {"Left on automatic speech does nothing", 2, none, KeyEvent::of(Key::Left), {}},
        {"Right on the provider does nothing", 6, none, KeyEvent::of(Key::Right), {}},
        {"Right on Back does nothing", 8, none, KeyEvent::of(Key::Right), {}},
        {"Enter on the provider does nothing", 6, none, KeyEvent::of(Key::Enter), {}},
        {"other keys do nothing", 0, none, KeyEvent::chr('x'), {}},
    };
    // The locale is set again for each case because the interface-language rows switch it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qw::set_current_locale("en");
        Harness h;
        h.app->tui_mode = TuiMode::Settings;
        h.app->selected_row = c.row;
        c.before(*h.app);
        Fields before = h.fields();
        // No settings key quits the UI.
        EXPECT_TRUE(handle_key_event(*h.app, c.key));
        EXPECT_EQ(Harness::changes(before, h.fields()), c.expected);
    }
}

// The optimistic value stays when the daemon refuses it.
TEST_F(TuiApp, SettingsErrorReplyKeepsTheOptimisticValue) {
    // Row 0, the launch mode, is selected by default, so Enter toggles window to resident and
    // sends request id 1; the error reply for id 1 only sets the error status.
    Harness h;
    App& app = *h.app;
    app.tui_mode = TuiMode::Settings;
    handle_key_event(app, KeyEvent::of(Key::Enter));  // launch mode → resident
    h.queue_reply(ClientReply{1, false, nullptr, "launch_mode must be window or resident"});
    drain_replies(app);
    EXPECT_EQ(app.launch_mode, "resident");
    EXPECT_TRUE(app.status_error);
}

// With LANGUAGE set to de, "auto" names German in its label while the App's locale stays en; "xx"
// is shown as English. "Resident" with a capital is not "resident", so the window text is shown.
// AutoSpeak is false by default and reads "Off". The next test's fixture sets LANGUAGE back to en.
TEST_F(TuiApp, SettingsValuesFollowTheApp) {
    Harness h;
    App& app = *h.app;
    ::setenv("LANGUAGE", "de", 1);
    app.ui_language_setting = "auto";
    EXPECT_EQ(settings_value_text(app, SettingsRow::UiLanguage), "Follow system (Deutsch)");
    app.ui_language_setting = "ja";
    EXPECT_EQ(settings_value_text(app, SettingsRow::UiLanguage), "日本語");
    app.ui_language_setting = "xx";
    EXPECT_EQ(settings_value_text(app, SettingsRow::UiLanguage), "English");
    app.launch_mode = "Resident";
    EXPECT_EQ(settings_value_text(app, SettingsRow::LaunchMode), "New window each time");
    app.source_lang = "auto";
    EXPECT_EQ(settings_value_text(app, SettingsRow::SourceLang), "Auto-detect");
    EXPECT_EQ(settings_value_text(app, SettingsRow::Back), "F2 / Esc");
    EXPECT_EQ(settings_value_text(app, SettingsRow::AutoSpeak), "Off");
}

}  // namespace
