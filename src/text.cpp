/*
 * Decodes UTF-8 through one strict decoder shared by validation, lossy repair, trimming and word
 * splitting, and encodes code points back to UTF-8. The decoder rejects overlong forms, surrogates
 * and values above U+10FFFF, so every caller here treats such bytes as invalid. White space means
 * the Unicode White_Space property.
 */
#include "text.hpp"

#include <cstdint>

#include "unicode_props.hpp"

namespace qw {
namespace {

// Decodes one scalar at s[i]; returns its length, 0 when the sequence is invalid.
size_t decode_one(std::string_view s, size_t i, uint32_t& cp) {
    // The lead byte sets the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four. A
    // continuation byte or any byte from 0xF8 up as a lead is invalid.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c >> 5) == 6) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: C0 AF decodes to 0x2F with length 2, below 0x80, so the overlong form is rejected;
    // ED A0 80 decodes to 0xD800, a surrogate, and is rejected too.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_one(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_one(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Each invalid byte is replaced on its own and decoding resumes at the next byte, so
            // "a\xC3" becomes "a" followed by one U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

namespace {

// ASCII is answered here (its White_Space characters are tab to carriage return, and space),
// so that trimming ASCII text never loads ICU.
bool white_space(uint32_t cp) {
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
    return unicode::has_property(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
    uint32_t cp;
    size_t begin = 0;
    while (begin < s.size()) {
        size_t n = decode_one(s, begin, cp);
        // An invalid sequence stops the trim like any character that is not white space.
        if (!n || !white_space(cp)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = decode_one(s, start, cp);
        if (n != end - start || !white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    uint32_t cp;
    size_t start = std::string_view::npos;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_one(s, i, cp);
        // Unlike white_space, this asks the property for ASCII too. An invalid byte counts as one
        // non-white byte and joins the current word.
        bool white = n && unicode::has_property(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
        if (!n) n = 1;
        if (white && start != std::string_view::npos) {
            words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

std::string_view trim_ascii(std::string_view s) {
    // Only the six ASCII blanks are removed; Unicode spaces stay.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte, which is the character count for valid
    // UTF-8; invalid input still yields a number.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for anything that is not a hexadecimal digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qw
