// Terminal input decoder: bytes read from the terminal in raw mode turned into key and paste
// events. Pure: it keeps only the bytes of an unfinished sequence between calls, so input
// may be split across reads at any byte; the caller owns the clock for the lone-Esc time-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qw::tui {

enum class Key : uint8_t {
    Char,  // `ch` holds the character
    Enter,
    Backspace,
    Tab,
    BackTab,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // `fn` holds the number, 1..24
};

enum Mod : uint8_t { kShift = 1, kAlt = 2, kCtrl = 4 };

// One key press. Control letters come as `Char` with the lower-case letter and kCtrl
// (0x03 → Ctrl+'c', 0x11 → Ctrl+'q', LF → Ctrl+'j'); CR is Enter, DEL and BS are Backspace,
// TAB is Tab, ESC alone is Esc; ESC before a key adds kAlt.
struct KeyEvent {
    Key key = Key::Char;
    char32_t ch = 0;
    uint8_t fn = 0;
    uint8_t mods = 0;

    static KeyEvent chr(char32_t c, uint8_t mods = 0) { return {Key::Char, c, 0, mods}; }
    static KeyEvent of(Key k, uint8_t mods = 0) { return {k, 0, 0, mods}; }
    static KeyEvent function(uint8_t n, uint8_t mods = 0) { return {Key::F, 0, n, mods}; }
    bool ctrl() const { return mods & kCtrl; }
    bool alt() const { return mods & kAlt; }
    bool shift() const { return mods & kShift; }
    bool operator==(const KeyEvent&) const = default;
};

// The text between the bracketed-paste markers, any size; invalid UTF-8 repaired to U+FFFD
// and line ends (CR LF, CR) turned into "\n".
struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};

// The terminal's new size in cells (from SIGWINCH; the decoder never makes one).
struct ResizeEvent {
    int cols = 0, rows = 0;
    bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<KeyEvent, PasteEvent, ResizeEvent>;

// How long the caller waits after a lone ESC (or another unfinished sequence) before calling
// `flush`: terminals send a sequence's bytes together, a person cannot type that fast.
inline constexpr int kEscTimeoutMs = 30;

class InputDecoder {
public:
    // Decodes `bytes`, appending every complete event to `out`.
    void feed(std::string_view bytes, std::vector<Event>& out);
    // True when held bytes may still begin a longer sequence (a lone ESC, "ESC [" ...):
    // the caller waits kEscTimeoutMs for more input and calls `flush` when none came.
    // False inside a paste, which waits for its end marker however long it takes.
    bool pending() const;
    // The time-out passed: the held bytes are taken as they stand (ESC alone is Esc,
    // "ESC [" is Alt+'[', "ESC O" is Alt+'O'; an unfinished sequence is dropped).
    void flush(std::vector<Event>& out);

private:
    std::string held_;    // bytes of an unfinished key sequence
    bool in_paste_ = false;
    std::string paste_;   // raw paste body so far (may end in part of the end marker)
};

// A readable rendering of an event for test output, e.g. "Ctrl+c", "Alt+Left", "F2".
std::string describe(const Event& e);

}  // namespace qw::tui
