/*
 * Builds what the daemon sends the popup. read_popup_view takes a snapshot of the shared engine
 * state, and popup_show_fields turns it into the full show message. That message includes a window
 * height estimated from wrapped line counts of the source and the result. popup_show, popup_hide
 * and the update helpers send through popup_send and also keep popup_visible and the suppress
 * deadline in step.
 */
#include "popup_messages.hpp"

#include <algorithm>

#include "i18n.hpp"
#include "kwin.hpp"
#include "lang.hpp"
#include "text.hpp"

namespace qw {

namespace {

// Columns of one line: characters from U+2E81 up are wide.
size_t line_columns(std::string_view line) {
    size_t columns = 0;
    for (size_t i = 0; i < line.size();) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // The sequence length comes from the lead byte: below 0x80 gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3, and anything else gives 4. For example, E4 B8 AD has lead E4 >> 4 ==
        // 14, so it is 3 bytes decoding to U+4E2D, which counts as 2 columns.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // The bound on line.size() keeps a truncated sequence at the end of the line from reading
        // past it.
        for (size_t k = 1; k < len && i + k < line.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        columns += cp >= 0x2E81 ? 2 : 1;
        i += len;
    }
    return columns;
}

}  // namespace

PopupView read_popup_view(const EngineState& state) {
    PopupView v;
    v.source_text = read_shared_string(state.source_text);
    v.result_text = read_shared_string(state.result_text);
    v.source_lang = read_shared_string(state.source_lang);
    v.target_lang = read_shared_string(state.target_lang);
    v.provider_text = read_shared_string(state.provider_text);
    v.status_error = state.status_error.load();
    v.favorited = state.favorited.load();
    return v;
}

size_t wrapped_line_count(std::string_view input, size_t width) {
    // Width 0 is treated as 1 so the division below never divides by zero.
    if (width == 0) width = 1;
    // The popup shows invalid bytes as U+FFFD, which is wide.
    std::string repaired;
    if (!valid_utf8(input)) {
        repaired = utf8_lossy(input);
        input = repaired;
    }
    // Blank or whitespace-only text still takes one line in the popup.
    if (trim_unicode_whitespace(input).empty()) return 1;
    size_t total = 0;
    std::string_view rest = input;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A CR before the LF is dropped so that it adds no column.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        size_t columns = line_columns(line);
        // Each line takes ceil(columns / width) rows, at least 1, so empty lines count. For
        // example, 100 columns at width 46 gives (100 + 45) / 46 = 3.
        total += std::max<size_t>(1, (columns + width - 1) / width);
        // A trailing "\n" leaves rest empty, so the loop ends without counting an extra line:
        // "a\n" gives 1.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return std::max<size_t>(1, total);
}

double popup_height(size_t source_lines, size_t result_lines) {
    // Computed in single precision, as the window's own layout arithmetic is.
    float ls = static_cast<float>(source_lines);
    float lr = static_cast<float>(result_lines);
    // Example: 2 source lines and 3 result lines give a = 48 + 64 + 20 = 132 and b = 108 + 132 +
    // 58 + 34 = 332. That falls inside the 220 to 620 clamp, so the height is 332.
    float a = ((ls * 24.0f) + 64.0f) + 20.0f;
    float b = (((lr * 36.0f) + a) + 58.0f) + 34.0f;
    float h = std::min(620.0f, std::max(220.0f, b));
    return static_cast<double>(h);
}

std::string source_lang_display_name(std::string_view source_lang, std::string_view source_text) {
    // An explicit language is named directly. Auto with blank text is named as auto, and detection
    // falls back to English when it finds nothing.
    if (source_lang != "auto") return std::string(language_display_name(source_lang));
    if (trim_unicode_whitespace(source_text).empty()) return std::string(language_display_name("auto"));
    auto detected = detect_text_language(source_text);
    return std::string(language_display_name(detected ? std::string(*detected) : std::string("en")));
}

Json popup_show_fields(const PopupView& view, bool busy, std::string_view status) {
    // Source text wraps at 76 columns and result text at 46, in line_columns units.
    size_t ls = wrapped_line_count(view.source_text, 76);
    size_t lr = wrapped_line_count(view.result_text, 46);
    Json f = Json::object();
    f["busy"] = busy;
    f["busy_text"] = localized_text("popup.translating");
    f["copy_label"] = localized_text("popup.copy");
    f["error"] = view.status_error;
    f["favorite_label"] = localized_text(view.favorited ? "popup.favorited" : "popup.favorite");
    f["favorited"] = view.favorited;
    f["popup_height"] = popup_height(ls, lr);
    f["provider_text"] = view.provider_text;
    f["replace_label"] = localized_text("popup.replace");
    f["result_text"] = view.result_text;
    f["source_lang_name"] = source_lang_display_name(view.source_lang, view.source_text);
    f["source_text"] = view.source_text;
    f["speak_label"] = localized_text("popup.speak");
    f["status_text"] = std::string(status);
    f["target_lang_name"] = std::string(language_display_name(view.target_lang));
    return f;
}

Task<void> popup_show(EngineState& state, PopupHost& host, bool busy, std::string status) {
    Json fields = popup_show_fields(read_popup_view(state), busy, status);
    // Only a show may start the popup process.
    popup_send(host, fields, "show", true);
    auto ex = co_await asio::this_coro::executor;
    spawn_detached(ex, kwin_raise_main_window(), "kwin-raise");
    state.popup_visible->store(true);
}

void popup_hide(EngineState& state, PopupHost& host) {
    // A hide never starts a popup, so it carries no fields.
    popup_send(host, Json(), "hide", false);
    state.popup_visible->store(false);
    // The suppress deadline is moved 600 ms ahead of now.
    deadline_after_ms(*state.suppress_until_ms, 600);
}

void popup_update_status(PopupHost& host, std::string_view status) {
    Json fields = Json::object();
    fields["status_text"] = std::string(status);
    // The update leaves out status_failed, which the popup takes as clearing any earlier failure
    // mark.
    popup_update(host, fields);
}

void popup_update_failure(PopupHost& host, std::string_view status) {
    Json fields = Json::object();
    // Only this helper sets status_failed, so the popup marks the status as a failure.
    fields["status_failed"] = true;
    fields["status_text"] = std::string(status);
    popup_update(host, fields);
}

}  // namespace qw
