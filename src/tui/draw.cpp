/*
 * Draws the whole frame from the App on each call. draw_tui splits the buffer into a header row, a
 * language row, a page body and a two-line footer, and hands each band to its own helper. The body
 * is either the translate page (input area above the result pane) or the settings page (the
 * settings list above the hotkey box), chosen by tui_mode. Only the translate page writes to the
 * App: it gives the input area its block and refreshes or clears the cached layout of the result.
 */
#include "tui/draw.hpp"

#include "i18n.hpp"
#include "lang.hpp"
#include "tui/app.hpp"
#include "tui/layout.hpp"
#include "tui/settings.hpp"
#include "tui/widgets.hpp"

namespace qw::tui {
namespace {

// kAccent marks titles, the selected settings row and the busy status; kError colours the status
// only when status_error is set and no request is busy.
constexpr Color kText = Color::rgb(230, 233, 239);
constexpr Color kAccent = Color::rgb(124, 156, 255);
constexpr Color kMuted = Color::rgb(125, 133, 148);
constexpr Color kBorder = Color::rgb(74, 81, 96);
constexpr Color kResult = Color::rgb(242, 244, 248);
constexpr Color kError = Color::rgb(255, 154, 154);

Style fg(Color c) { return Style::fg_only(c); }

// The title is padded by one space on each side and drawn in the given colour. The border always
// uses kBorder.
Block titled_block(const char* key, Color title_colour = kAccent) {
    return Block{Line(" " + localized_text(key) + " ", fg(title_colour)), fg(kBorder)};
}

// Uses Wrap::None and scroll 0, so a line wider than the area never spills onto a second row.
void one_line(Buffer& buf, Rect area, Line line) {
    render_paragraph(buf, area, Paragraph{Text{std::move(line)}, {}, Wrap::None, 0});
}

void draw_header(const App& app, Buffer& buf, Rect area) {
    // The provider summary gets a 34-cell column, right-aligned with a trailing space. The product
    // name and page name take the rest, at least 10 cells.
    auto cols = split(area, Direction::Horizontal, {Constraint::min(10), Constraint::length(34)});
    const char* page = app.tui_mode == TuiMode::Translate ? "tui.mode.translate" : "tui.mode.settings";
    one_line(buf, cols[0], Line({{" Quillwing ", fg(kAccent).with_bold()}, {"· " + localized_text(page), fg(kMuted)}}));
    one_line(buf, cols[1], Line(app.provider_summary + " ", fg(kMuted)).aligned(Align::Right));
}

void draw_language_bar(const App& app, Buffer& buf, Rect area) {
    // The source and target languages are shown by display name around the arrow. The swap hint
    // gets a right-aligned 26-cell column.
    auto cols = split(area, Direction::Horizontal, {Constraint::min(20), Constraint::length(26)});
    one_line(buf, cols[0],
             Line({{" " + language_display_name(app.source_lang) + " ", fg(kText)},
                   {"⇄  ", fg(kAccent)},
                   {" " + language_display_name(app.target_lang) + " ", fg(kText)}}));
    one_line(buf, cols[1], Line(localized_text("tui.swap_hint") + " ", fg(kMuted)).aligned(Align::Right));
}

void draw_translate_page(App& app, Buffer& buf, Rect area) {
    // The input area gets 40% of the body height and the result pane gets 60%.
    auto rows = split(area, Direction::Vertical, {Constraint::percentage(40), Constraint::percentage(60)});
    // The block is set again on every frame, so its title is localized anew each time it is drawn.
    app.input_area.set_block(titled_block("tui.source"));
    app.input_area.render(buf, rows[0]);

    Rect inner = render_block(buf, rows[1], titled_block(app.busy ? "tui.result_busy" : "tui.result"));
    // While a translation is out, or when no result exists yet, the cached layout is dropped and a
    // single message is drawn instead. The message is the "translating" text in kResult while
    // busy, otherwise the muted placeholder. result_scroll still applies to it.
    if (app.busy || app.result.empty()) {
        app.result_view.clear();
        std::string text = localized_text(app.busy ? "tui.translating" : "tui.result_placeholder");
        render_paragraph(buf, inner,
                         Paragraph{text_from(text, fg(app.busy ? kResult : kMuted)), {}, Wrap::KeepIndent, app.result_scroll});
        return;
    }
    // Laid out again only when the text or the width changed: a large result costs a key
    // no more than a short one.
    app.result_view.render(buf, inner, app.result, fg(kResult), Wrap::KeepIndent, app.result_scroll);
}

void draw_settings_page(const App& app, Buffer& buf, Rect area) {
    // The settings list needs at least 9 rows; the hotkey box keeps 4.
    auto rows = split(area, Direction::Vertical, {Constraint::min(9), Constraint::length(4)});
    Text lines;
    // Rows are matched to selected_row by index, so a selected_row past the end highlights no row.
    for (size_t i = 0; i < kSettingsRows.size(); ++i) {
        SettingsRow row = kSettingsRows[i];
        bool selected = i == app.selected_row;
        std::string label = (selected ? "› " : "  ") + localized_text(settings_label_key(row));
        lines.push_back(Line({{label, selected ? fg(kAccent).with_bold() : fg(kText)},
                              {"    ", {}},
                              {settings_value_text(app, row), fg(selected ? kWhite : kMuted)}}));
        // An empty line after the target-language row splits the list into two groups.
        if (row == SettingsRow::TargetLang) lines.emplace_back();
    }
    Rect inner = render_block(buf, rows[0], titled_block("tui.settings_title"));
    render_paragraph(buf, inner, Paragraph{std::move(lines), {}, Wrap::None, 0});

    inner = render_block(buf, rows[1], titled_block("tui.hotkeys_title", kMuted));
    // An empty hotkey summary shows the localized "unavailable" text instead.
    std::string hotkeys = app.hotkey_summary.empty() ? localized_text("tui.hotkeys_unavailable") : app.hotkey_summary;
    render_paragraph(buf, inner, Paragraph{text_from(hotkeys), fg(kMuted), Wrap::TrimIndent, 0});
}

void draw_footer(const App& app, Buffer& buf, Rect area) {
    // Busy wins over error. For example, busy with status_error set still draws the status in
    // kAccent.
    Color status = app.busy ? kAccent : app.status_error ? kError : kMuted;
    const char* help = app.tui_mode == TuiMode::Translate ? "tui.help.translate" : "tui.help.settings";
    // The first line is the status and the second is the help for the current page; both are
    // indented by one space.
    Text lines{Line(" " + app.status, fg(status)), Line(" " + localized_text(help), fg(kMuted))};
    render_paragraph(buf, area, Paragraph{std::move(lines), {}, Wrap::None, 0});
}

}  // namespace

std::string on_off_text(bool flag) { return localized_text(flag ? "common.on" : "common.off"); }

void draw_tui(App& app, Buffer& buf) {
    // The heights are 1, 1, at least 3, and 2, so the page body takes whatever height is left.
    auto rows = split(buf.area(), Direction::Vertical,
                      {Constraint::length(1), Constraint::length(1), Constraint::min(3), Constraint::length(2)});
    draw_header(app, buf, rows[0]);
    draw_language_bar(app, buf, rows[1]);
    if (app.tui_mode == TuiMode::Translate) draw_translate_page(app, buf, rows[2]);
    else draw_settings_page(app, buf, rows[2]);
    draw_footer(app, buf, rows[3]);
}

}  // namespace qw::tui
