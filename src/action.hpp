// The engine's events (Action): what an action word, a shortcut or the selection watch asks
// the daemon to do. Plain values, shared by the command line and the daemon.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace qw {

struct BoundShortcut {
    std::string id;
    std::string trigger;
    bool operator==(const BoundShortcut&) const = default;
};

namespace action {
struct Input {};
struct Selection {};
struct AutoSelection { std::string text; };
struct Ocr {};
struct TranslateText { std::string text; };
struct Speak {};
struct OpenSettings {};
struct Status { std::string text; };
struct HotkeySummary { std::vector<BoundShortcut> shortcuts; };
struct Quit {};
}  // namespace action

using Action = std::variant<action::Input, action::Selection, action::AutoSelection, action::Ocr,
                            action::TranslateText, action::Speak, action::OpenSettings, action::Status,
                            action::HotkeySummary, action::Quit>;

}  // namespace qw
