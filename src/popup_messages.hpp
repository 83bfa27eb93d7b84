// The popup command stream as the engine builds it: the fields of a "show" from the current
// view, the window height from the wrapped line counts, and the show, hide and status-update
// operations with their effects on the popup-visible flag and the selection suppression.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine.hpp"
#include "json_util.hpp"
#include "popup_host.hpp"

namespace qw {

// The view as one show reads it, each field copied under its own lock.
struct PopupView {
    std::string source_text;
    std::string result_text;
    std::string source_lang;
    std::string target_lang;
    std::string provider_text;
    bool status_error = false;
    bool favorited = false;
};

PopupView read_popup_view(const EngineState& state);

// Display lines of a text wrapped at `width` columns (wide characters take two), at least 1.
size_t wrapped_line_count(std::string_view text, size_t width);
// The window height for the source and result line counts, in logical pixels.
double popup_height(size_t source_lines, size_t result_lines);
// The name shown for the source language: "auto" resolves to the detected language of a
// non-blank source text.
std::string source_lang_display_name(std::string_view source_lang, std::string_view source_text);
// All 15 fields of a "show" message, in the current interface locale.
Json popup_show_fields(const PopupView& view, bool busy, std::string_view status);

// Shows the view (starting the popup when none runs), raises its window and marks it visible.
Task<void> popup_show(EngineState& state, PopupHost& host, bool busy, std::string status);
// Hides the popup, marks it hidden and ignores selection changes for the next 600 ms.
void popup_hide(EngineState& state, PopupHost& host);
// Replaces the status line of a running popup; dropped when none runs.
void popup_update_status(PopupHost& host, std::string_view status);
// The same for a failed action's status, which the popup also shows whole in its body.
void popup_update_failure(PopupHost& host, std::string_view status);

}  // namespace qw
