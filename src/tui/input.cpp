/*
 * Decodes raw terminal bytes into key and paste events. feed appends input to held_ and calls
 * parse_one at each position. parse_one dispatches to plain_key, csi or ss3, and each of these
 * either emits at most one event and reports the bytes it used, or reports Incomplete so the bytes
 * wait for the next read. A PasteStart switches feed into paste mode, where bytes collect in
 * paste_ until the end marker appears. flush reruns the same parsers with `final` set, so a
 * trailing ESC or a partial sequence resolves instead of waiting.
 */
#include "tui/input.hpp"

#include <array>

#include "text.hpp"
#include "tui/unicode.hpp"

namespace qw::tui {
namespace {

// The bracketed-paste end marker; the start marker ESC [ 200 ~ is recognised by csi, which returns
// PasteStart for it.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A CSI longer than this without its final byte is junk; it is dropped rather than held.
constexpr size_t kMaxSequence = 256;

// Incomplete means more bytes are needed and nothing was consumed; PasteStart means the start
// marker was consumed and a paste body follows.
enum class Step { Incomplete, Done, PasteStart };

struct Parsed {
    Step step = Step::Done;
    size_t used = 0;  // bytes consumed (Done, PasteStart)
};

// The modifier parameter is one plus a bit mask, and a value under 2 means no modifiers. For
// example, 5 gives m = 4, which is Ctrl; 6 gives m = 5, which is Shift and Ctrl; 3 gives Alt.
uint8_t mods_from_param(int p) {
    if (p < 2) return 0;
    int m = p - 1;
    uint8_t out = 0;
    if (m & 1) out |= kShift;
    if (m & (2 | 8)) out |= kAlt;  // Meta counts as Alt
    if (m & 4) out |= kCtrl;
    return out;
}

// `extra` is kAlt when the key came after an additional ESC, and 0 otherwise.
void emit(std::vector<Event>& out, KeyEvent k, uint8_t extra) {
    k.mods |= extra;
    out.push_back(k);
}

// Keys of the "CSI number ~" form (also rxvt's "^", "$", "@" finals).
bool tilde_key(int n, KeyEvent& k) {
    // Numbers 1..8 are editing keys; any other number is looked up in the function-key table
    // below.
    switch (n) {
        case 1: case 7: k = KeyEvent::of(Key::Home); return true;
        case 4: case 8: k = KeyEvent::of(Key::End); return true;
        case 2: k = KeyEvent::of(Key::Insert); return true;
        case 3: k = KeyEvent::of(Key::Delete); return true;
        case 5: k = KeyEvent::of(Key::PageUp); return true;
        case 6: k = KeyEvent::of(Key::PageDown); return true;
        default: break;
    }
    // Pairs of sequence number and function-key number. The numbers have gaps, so they are looked
    // up rather than computed; for example, 17 yields F6.
    static constexpr std::array<std::pair<int, int>, 20> kF = {{
        {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 9}, {21, 10},
        {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20}}};
    for (auto [code, f] : kF)
        if (code == n) {
            k = KeyEvent::function(static_cast<uint8_t>(f));
            return true;
        }
    return false;
}

// Keys named by a final letter (CSI and SS3 alike).
bool letter_key(char c, KeyEvent& k) {
    switch (c) {
        case 'A': k = KeyEvent::of(Key::Up); return true;
        case 'B': k = KeyEvent::of(Key::Down); return true;
        case 'C': k = KeyEvent::of(Key::Right); return true;
        case 'D': k = KeyEvent::of(Key::Left); return true;
        case 'H': k = KeyEvent::of(Key::Home); return true;
        case 'F': k = KeyEvent::of(Key::End); return true;
        case 'P': k = KeyEvent::function(1); return true;
        case 'Q': k = KeyEvent::function(2); return true;
        case 'R': k = KeyEvent::function(3); return true;
        case 'S': k = KeyEvent::function(4); return true;
        default: return false;
    }
}

// A code point reported by "CSI code ; mods u" or "CSI 27 ; mods ; code ~".
bool codepoint_key(long cp, uint8_t mods, KeyEvent& k) {
    // Enter, Tab, Backspace and Esc come back as named keys that keep the mods; code 9 with Shift
    // becomes BackTab.
    switch (cp) {
        case 13: k = KeyEvent::of(Key::Enter, mods); return true;
        case 9: k = (mods & kShift) ? KeyEvent::of(Key::BackTab, mods) : KeyEvent::of(Key::Tab, mods); return true;
        case 127: case 8: k = KeyEvent::of(Key::Backspace, mods); return true;
        case 27: k = KeyEvent::of(Key::Esc, mods); return true;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (cp >= 0xE000 && cp <= 0xF8FF))
        return false;  // controls, surrogates, and the private-use codes of functional keys
    char32_t c = static_cast<char32_t>(cp);
    // A lower-case ASCII letter with Shift is folded to its capital, and kShift stays set; for
    // example, code 97 with Shift gives 'A' with kShift.
    if ((mods & kShift) && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    k = KeyEvent::chr(c, mods);
    return true;
}

// Length of the UTF-8 sequence led by `b`, 0 when `b` cannot lead one.
size_t utf8_len(unsigned char b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could only lead overlong forms, and 0xF5 and above would exceed U+10FFFF, so
    // none of them counts as a lead byte.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// One key that is not an escape sequence: a control byte or a UTF-8 character.
Parsed plain_key(std::string_view s, size_t p, bool final, std::vector<Event>& out, uint8_t extra) {
    unsigned char b = static_cast<unsigned char>(s[p]);
    // C0 controls and DEL become keys. The default case turns the remaining bytes 0x01..0x1A into
    // Ctrl with a lower-case letter; for example, 0x03 becomes Ctrl+'c'.
    if (b < 0x20 || b == 0x7F) {
        KeyEvent k;
        switch (b) {
            case 0x0D: k = KeyEvent::of(Key::Enter); break;
            case 0x0A: k = KeyEvent::chr('j', kCtrl); break;
            case 0x09: k = KeyEvent::of(Key::Tab); break;
            case 0x7F: case 0x08: k = KeyEvent::of(Key::Backspace); break;
            case 0x1B: k = KeyEvent::of(Key::Esc); break;
            case 0x00: k = KeyEvent::chr(' ', kCtrl); break;
            case 0x1C: k = KeyEvent::chr('\\', kCtrl); break;
            case 0x1D: k = KeyEvent::chr(']', kCtrl); break;
            case 0x1E: k = KeyEvent::chr('^', kCtrl); break;
            case 0x1F: k = KeyEvent::chr('_', kCtrl); break;
            default: k = KeyEvent::chr(static_cast<char32_t>('a' + b - 1), kCtrl); break;
        }
        emit(out, k, extra);
        return {Step::Done, 1};
    }
    size_t n = utf8_len(b);
    if (n == 0) return {Step::Done, 1};  // a stray byte: dropped
    for (size_t i = 1; i < n; ++i) {
        // When the buffer ends inside a character, the decoder waits for more bytes; under `final`
        // the partial bytes are dropped instead.
        if (p + i >= s.size()) return final ? Parsed{Step::Done, s.size() - p} : Parsed{Step::Incomplete, 0};
        // A byte that is not a continuation byte cuts the character short. Only the bytes before
        // it are dropped, so the next parse starts at that byte.
        if ((static_cast<unsigned char>(s[p + i]) & 0xC0) != 0x80) return {Step::Done, i};
    }
    std::string_view bytes = s.substr(p, n);
    // Bytes that pass the lead and continuation checks are still dropped whole when valid_utf8
    // rejects them.
    if (!valid_utf8(bytes)) return {Step::Done, n};
    // The lead byte keeps its low bits through the mask 0xFF >> (n + 1): 0x1F for n = 2, 0x0F for
    // n = 3, 0x07 for n = 4.
    char32_t cp = n == 1 ? b : (b & (0xFF >> (n + 1)));
    for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[p + i]) & 0x3F);
    // A decoded character that is_control reports as a control is consumed but not emitted.
    if (is_control(cp)) return {Step::Done, n};
    emit(out, KeyEvent::chr(cp), extra);
    return {Step::Done, n};
}

// "ESC [" at s[p]: a CSI sequence.
Parsed csi(std::string_view s, size_t p, bool final, std::vector<Event>& out, uint8_t extra) {
    // q indexes the first byte after ESC [.
    size_t q = p + 2;
    if (q >= s.size()) {
        if (!final) return {Step::Incomplete, 0};
        // Under `final`, a bare ESC [ is taken as Alt+'['.
        emit(out, KeyEvent::chr('[', kAlt), extra);
        return {Step::Done, 2};
    }
    if (s[q] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
        if (q + 1 >= s.size()) return final ? Parsed{Step::Done, s.size() - p} : Parsed{Step::Incomplete, 0};
        char c = s[q + 1];
        if (c >= 'A' && c <= 'E') emit(out, KeyEvent::function(static_cast<uint8_t>(c - 'A' + 1)), extra);
        // Always consumes four bytes; a letter outside A..E emits nothing.
        return {Step::Done, 4};
    }
    // Parameters 0x30..0x3F, intermediates 0x20..0x2F, final 0x40..0x7E.
    size_t i = q;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    size_t params_end = i;
    std::string_view params = s.substr(q, params_end - q);
    // A leading '<', '=', '>' or '?' marks private parameters; such sequences are consumed without
    // any event.
    bool private_params = !params.empty() && (params[0] < '0' || params[0] > ';');
    char fin = 0;
    // '$' falls in the intermediate range, so it is taken as rxvt's final before the intermediates
    // are skipped.
    if (i < s.size() && s[i] == '$' && !private_params) {
        fin = '$';  // rxvt's shifted editing keys: ESC [ 2 $
    } else {
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
        if (i >= s.size()) {
            // Once more than kMaxSequence bytes have gone by without a final, or under `final`,
            // the whole held rest is dropped.
            if (i - p > kMaxSequence || final) return {Step::Done, s.size() - p};
            return {Step::Incomplete, 0};
        }
        unsigned char f = static_cast<unsigned char>(s[i]);
        // A byte outside the final range ends the sequence; everything before it is dropped, and
        // that byte is parsed next.
        if (f < 0x40 || f > 0x7E) return {Step::Done, i - p};  // broken off: drop what came
        fin = static_cast<char>(f);
    }
    size_t used = i + 1 - p;
    if (private_params) return {Step::Done, used};

    // Numbers separated by ';' (a ':' sub-parameter keeps only its first part).
    std::array<long, 4> num{};
    // Holds up to four ';'-separated fields; `given` tells an omitted field apart from an explicit
    // 0.
    std::array<bool, 4> given{};
    size_t count = 0;
    {
        size_t k = 0;
        bool sub = false;
        // k runs up to params.size() inclusive so that the last field is counted too; for example,
        // "1;5" gives count 2 and num {1, 5}. Digits after a ':' are skipped until the next ';'.
        while (k <= params.size() && count < num.size()) {
            if (k == params.size() || params[k] == ';') {
                ++count;
                sub = false;
                if (k == params.size()) break;
            } else if (params[k] == ':') {
                sub = true;
            } else if (!sub && params[k] >= '0' && params[k] <= '9') {
                // Clamped, so a long run of digits cannot overflow.
                num[count] = std::min(num[count] * 10 + (params[k] - '0'), 0x7FFFFFFL);
                given[count] = true;
            }
            ++k;
        }
    }
    // The second field is the modifier parameter; for example, ESC [ 1 ; 5 A gives Ctrl+Up.
    uint8_t mods = count >= 2 ? mods_from_param(static_cast<int>(num[1])) : 0;
    KeyEvent k;
    bool ok = false;
    switch (fin) {
        case '~': case '^': case '$': case '@':
            // ESC [ 200 ~ starts a bracketed paste: no key is emitted, and feed switches to paste
            // mode.
            if (num[0] == 200 && fin == '~') return {Step::PasteStart, used};
            // ESC [ 27 ; mods ; code ~ reports a code point. codepoint_key has already put the
            // mods into the key, so the local mods are cleared.
            if (num[0] == 27 && fin == '~' && count >= 3) {
                ok = codepoint_key(num[2], mods, k);
                mods = 0;
                break;
            }
            ok = tilde_key(static_cast<int>(num[0]), k);
            // rxvt's finals carry modifiers: '^' adds Ctrl, '$' adds Shift, and '@' adds both.
            if (fin == '^') mods |= kCtrl;
            if (fin == '$') mods |= kShift;
            if (fin == '@') mods |= kCtrl | kShift;
            break;
        case 'u':
            // An explicit first field is required here; as with 27 ~, codepoint_key applies the
            // mods itself.
            ok = given[0] && codepoint_key(num[0], mods, k);
            mods = 0;
            break;
        case 'Z':
            k = KeyEvent::of(Key::BackTab);
            ok = true;
            break;
        case 'a': case 'b': case 'c': case 'd':  // rxvt's shifted arrows
            // Lower-case a..d map to Up, Down, Right and Left, with Shift added.
            ok = letter_key(static_cast<char>(fin - 'a' + 'A'), k);
            mods |= kShift;
            break;
        default:
            // An unrecognised final emits nothing, but its bytes are still consumed below.
            ok = letter_key(fin, k);
            break;
    }
    if (ok) {
        k.mods |= mods;
        emit(out, k, extra);
    }
    // The sequence is consumed whether or not a key was recognised, so an unknown sequence is
    // skipped whole.
    return {Step::Done, used};
}

// "ESC O" at s[p]: an SS3 sequence (application-mode cursor keys, F1..F4).
Parsed ss3(std::string_view s, size_t p, bool final, std::vector<Event>& out, uint8_t extra) {
    size_t i = p + 2;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';') && i - p < 16) ++i;
    if (i >= s.size()) {
        if (!final) return {Step::Incomplete, 0};
        if (i == p + 2) {
            emit(out, KeyEvent::chr('O', kAlt), extra);
            return {Step::Done, 2};
        }
        // Under `final`, a sequence with digits but no final is dropped.
        return {Step::Done, s.size() - p};
    }
    unsigned char f = static_cast<unsigned char>(s[i]);
    if (f < 0x40 || f > 0x7E) {
        if (i == p + 2) {  // not a sequence after all: Alt+O, the rest read on its own
            emit(out, KeyEvent::chr('O', kAlt), extra);
            return {Step::Done, 2};
        }
        return {Step::Done, i - p};
    }
    // A modifier may precede the final, bare ("ESC O 5 A") or as "1;5".
    std::string_view digits = s.substr(p + 2, i - p - 2);
    // Only the part after the last ';' is the modifier, so "1;5" and "5" both give 5, which is
    // Ctrl.
    size_t semi = digits.rfind(';');
    std::string_view m = semi == std::string_view::npos ? digits : digits.substr(semi + 1);
    int mv = 0;
    for (char c : m)
        if (c >= '0' && c <= '9') mv = std::min(mv * 10 + (c - '0'), 1000);
    uint8_t mods = mods_from_param(mv);
    KeyEvent k;
    bool ok = false;
    // ESC O M is taken as Enter.
    if (f == 'M') {
        k = KeyEvent::of(Key::Enter);
        ok = true;
    } else if (f >= 'a' && f <= 'd') {  // rxvt's Ctrl+arrows
        ok = letter_key(static_cast<char>(f - 'a' + 'A'), k);
        mods |= kCtrl;
    } else {
        ok = letter_key(static_cast<char>(f), k);
    }
    if (ok) {
        k.mods |= mods;
        emit(out, k, extra);
    }
    // Consumes through the final byte, including any digits.
    return {Step::Done, i + 1 - p};
}

// One event from s[p]. `final`: no more bytes will come, so nothing is Incomplete.
Parsed parse_one(std::string_view s, size_t p, bool final, std::vector<Event>& out) {
    // Any byte other than ESC is a plain key.
    if (s[p] != '\x1b') return plain_key(s, p, final, out, 0);
    // A lone ESC at the end of the buffer waits for more bytes; under `final` it becomes Esc.
    if (p + 1 >= s.size()) {
        if (!final) return {Step::Incomplete, 0};
        out.push_back(KeyEvent::of(Key::Esc));
        return {Step::Done, 1};
    }
    char c = s[p + 1];
    if (c == '[') return csi(s, p, final, out, 0);
    if (c == 'O') return ss3(s, p, final, out, 0);
    if (c == '\x1b') {
        // ESC before a sequence is Alt with that key (rxvt); two ESC alone are two Esc.
        if (p + 2 >= s.size()) {
            if (!final) return {Step::Incomplete, 0};
            out.push_back(KeyEvent::of(Key::Esc));
            return {Step::Done, 1};
        }
        char c2 = s[p + 2];
        // ESC ESC [ and ESC ESC O parse the inner sequence with kAlt and add one for the extra
        // ESC; an Incomplete result keeps used at 0.
        if (c2 == '[' || c2 == 'O') {
            Parsed r = c2 == '[' ? csi(s, p + 1, final, out, kAlt) : ss3(s, p + 1, final, out, kAlt);
            if (r.step == Step::Done) r.used += 1;
            if (r.step == Step::PasteStart) r.used += 1;
            return r;
        }
        // ESC ESC followed by anything else yields one Esc and consumes only the first ESC, so the
        // second is parsed next as the start of an Alt key.
        out.push_back(KeyEvent::of(Key::Esc));
        return {Step::Done, 1};
    }
    // ESC before any other byte is that key with kAlt; for example, ESC 'x' gives Alt+'x'.
    Parsed r = plain_key(s, p + 1, final, out, kAlt);
    if (r.step == Step::Done) r.used += 1;
    return r;
}

// CR LF and a lone CR both become LF, so "a\r\nb\rc" becomes "a\nb\nc"; invalid UTF-8 goes through
// utf8_lossy.
std::string paste_text(std::string_view raw) {
    std::string t;
    t.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            t += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            t += raw[i];
        }
    }
    return valid_utf8(t) ? t : utf8_lossy(t);
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, std::vector<Event>& out) {
    std::string rest;  // bytes after a paste marker, read on the next turn
    while (!bytes.empty()) {
        if (in_paste_) {
            // The search resumes kPasteEnd.size() - 1 bytes before the old end, so a marker split
            // across reads is still found without rescanning the whole body; with 10 bytes already
            // held, it starts at 5.
            size_t from = paste_.size() >= kPasteEnd.size() - 1 ? paste_.size() - (kPasteEnd.size() - 1) : 0;
            paste_.append(bytes);
            size_t end = paste_.find(kPasteEnd, from);
            // No end marker yet, so the body waits in paste_ for the next call.
            if (end == std::string::npos) return;
            out.push_back(PasteEvent{paste_text(std::string_view(paste_).substr(0, end))});
            in_paste_ = false;
            // Bytes after the marker go round the loop again as ordinary input.
            rest.assign(paste_, end + kPasteEnd.size());
            paste_.clear();
            // Releases a large paste's buffer instead of keeping its capacity.
            paste_.shrink_to_fit();
            bytes = rest;
            continue;
        }
        // New bytes join any unfinished sequence held from the previous call and are then parsed
        // from the front.
        held_.append(bytes);
        bytes = {};
        size_t p = 0;
        while (p < held_.size()) {
            Parsed r = parse_one(held_, p, false, out);
            // An incomplete sequence stays in held_ for the next read.
            if (r.step == Step::Incomplete) break;
            p += r.used;
            // The bytes after the start marker move to `rest` and reach the paste branch on the
            // next turn. held_ was cleared, so p returns to 0 for the erase below.
            if (r.step == Step::PasteStart) {
                in_paste_ = true;
                rest.assign(held_, p);
                held_.clear();
                bytes = rest;
                p = 0;
                break;
            }
        }
        // Drops the consumed prefix, leaving only the unfinished bytes.
        held_.erase(0, p);
    }
}

bool InputDecoder::pending() const { return !in_paste_ && !held_.empty(); }

// Parses the held bytes with `final` set, so nothing can remain Incomplete.
void InputDecoder::flush(std::vector<Event>& out) {
    if (in_paste_) return;
    size_t p = 0;
    while (p < held_.size()) {
        Parsed r = parse_one(held_, p, true, out);
        p += r.used;
        // A paste start found while flushing hands the rest to feed, which collects the body.
        if (r.step == Step::PasteStart) {
            in_paste_ = true;
            std::string rest = held_.substr(p);
            held_.clear();
            feed(rest, out);
            return;
        }
        // A step that used no bytes ends the loop.
        if (r.used == 0) break;
    }
    held_.clear();
}

// Modifiers come first, in the fixed order Ctrl, Alt, Shift, as in "Ctrl+Alt+x". kNames is indexed
// by the Key value, so its order must follow the Key enum.
std::string describe(const Event& e) {
    if (auto* p = std::get_if<PasteEvent>(&e)) return "Paste(" + p->text + ")";
    if (auto* r = std::get_if<ResizeEvent>(&e))
        return "Resize(" + std::to_string(r->cols) + "x" + std::to_string(r->rows) + ")";
    const KeyEvent& k = std::get<KeyEvent>(e);
    std::string s;
    if (k.ctrl()) s += "Ctrl+";
    if (k.alt()) s += "Alt+";
    if (k.shift()) s += "Shift+";
    static constexpr std::array<const char*, 17> kNames = {
        "Char", "Enter", "Backspace", "Tab", "BackTab", "Esc", "Left", "Right", "Up",
        "Down", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "F"};
    if (k.key == Key::Char) {
        append_utf8(s, k.ch);
    } else {
        s += kNames[static_cast<size_t>(k.key)];
        // Function keys append their number, as in "F2".
        if (k.key == Key::F) s += std::to_string(k.fn);
    }
    return s;
}

}  // namespace qw::tui
