#include "key_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "text.hpp"

namespace qw {

namespace {

constexpr std::string_view kMask = "***";
constexpr size_t kNone = static_cast<size_t>(-1);
// Gaps at least this long keep their length at both ends, so that a walk steps over them at once.
constexpr size_t kLongGap = 2 * sizeof(uint64_t);
// Bytes an escape can take ("\uD83D\uDE00").
constexpr size_t kLongestEscape = 12;
// Bytes of a level gathered at once to look for the key in.
constexpr size_t kChunk = 1 << 16;

// A stretch of the text, [begin, end) in bytes.
struct Span {
    size_t begin, end;
};

// What the short escape "\c" stands for; none for any other character.
std::optional<char> short_escape(char c) {
    switch (c) {
        case '"': case '\\': case '/': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// The code unit of a "\uXXXX" at `at` of c[0, n), or -1.
long code_unit_at(const char* c, size_t n, size_t at) {
    if (at + 6 > n || c[at] != '\\' || c[at + 1] != 'u') return -1;
    long unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_value(c[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// A JSON escape at the start of c[0, n): the bytes it takes and what it stands for. What is not
// an escape (a lone surrogate, "\q", a backslash at the end) is none: it stays as it stands,
// since the text need not be JSON, and a text cut short or broken still hides the key it holds.
struct Escape {
    size_t taken = 0;
    std::string bytes;
};
std::optional<Escape> escape_at(const char* c, size_t n) {
    if (n < 2 || c[0] != '\\') return std::nullopt;
    if (auto s = short_escape(c[1])) return Escape{2, std::string(1, *s)};
    long unit = code_unit_at(c, n, 0);
    if (unit < 0) return std::nullopt;
    Escape e{6, {}};
    uint32_t cp = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = code_unit_at(c, n, 6);
        cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00) : 0xDC00;
        e.taken = 12;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    append_utf8(e.bytes, cp);
    return e;
}

// Every decoding level of one text, kept in one buffer the size of the text. Decoding only
// shortens a text, so each level is written over the one before: an escape's character goes
// into the last bytes the escape took, the others become a gap. A level is the buffer's live
// bytes in order, and a character stands for the stretch of the text from just after the live
// byte before it to its own last byte, so a level maps straight back to the text without a table
// and is gone once the next is written. Only the bytes around those the last decoding wrote can
// form an escape or complete the key at the next level (the rest was read as it stands already),
// so each level after the first looks only there: a level costs what it changed.
class Levels {
public:
    Levels(std::string_view text, std::string_view key, size_t& steps)
        : text_(text), key_(key), steps_(steps), live_(text.size()) {}

    // The stretches of the text that hold the key at some level, each widened to whole
    // characters of the last level, so that no escape of any level is cut.
    std::vector<Span> key_spans() {
        if (text_.size() < key_.size()) return {};
        first_level();
        // Decoding goes on past a level shorter than the key, and once past the last level
        // looked at, only for the bounds of the characters.
        for (int level = 1; level < kJsonNestingLimit && has_news_; ++level) {
            if (live_ >= key_.size()) key_near_news(level);
            decode_near_news(level);
        }
        return whole_characters();
    }

private:
    // Kinds of a buffer byte in the low bits; the two high bits mark the bytes the last
    // decoding wrote, by the parity of the level they belong to.
    enum : uint8_t { kGone = 0, kGapEnd = 1, kFirst = 2, kNext = 3, kKind = 3 };
    static uint8_t news_bit(int level) { return level % 2 ? 4 : 8; }

    // Four bits a byte, two bytes to a state byte.
    uint8_t st(size_t p) const { return (states_[p / 2] >> (p % 2 * 4)) & 15; }
    void put(size_t p, uint8_t v) {
        uint8_t& b = states_[p / 2];
        b = static_cast<uint8_t>((b & (p % 2 ? 0x0F : 0xF0)) | (v << (p % 2 * 4)));
    }
    bool live(size_t p) const { return (st(p) & kKind) >= kFirst; }
    size_t gap_length(size_t at) const {
        uint64_t n;
        std::memcpy(&n, bytes_.data() + at, sizeof n);
        return static_cast<size_t>(n);
    }
    void mark_gap(size_t first, size_t last) {
        uint64_t n = last - first + 1;
        if (n < kLongGap) return;
        put(first, kGapEnd);
        put(last, kGapEnd);
        std::memcpy(bytes_.data() + first, &n, sizeof n);
        std::memcpy(bytes_.data() + last + 1 - sizeof n, &n, sizeof n);
    }
    // The first position of the gap that ends just before `p`.
    size_t gap_start_before(size_t p) {
        if (st(p - 1) == kGapEnd) return p - gap_length(p - sizeof(uint64_t));
        size_t q = p - 1;
        while (q > 0 && st(q - 1) == kGone) --q, ++steps_;
        return q;
    }

    // The live byte after `p`, or kNone. Every gap ends before a live byte.
    size_t next_live(size_t p) {
        ++steps_;
        size_t q = p + 1;
        if (q >= size_) return kNone;
        if (st(q) == kGapEnd) return q + gap_length(q);
        while (st(q) == kGone) ++q, ++steps_;
        return q;
    }
    size_t prev_live(size_t p) {
        ++steps_;
        if (p == 0) return kNone;
        if (!live(p - 1)) {
            size_t start = gap_start_before(p);
            return start == 0 ? kNone : start - 1;
        }
        return p - 1;
    }
    size_t first_live() {
        if (live(0)) return 0;
        if (st(0) == kGapEnd) return gap_length(0);
        size_t q = 0;
        while (!live(q)) ++q, ++steps_;
        return q;
    }
    // `p` moved `n` live bytes back (or forward), as far as the text goes.
    size_t back(size_t p, size_t n) {
        for (size_t q; n-- > 0 && (q = prev_live(p)) != kNone;) p = q;
        return p;
    }
    size_t forward(size_t p, size_t n) {
        for (size_t q; n-- > 0 && (q = next_live(p)) != kNone;) p = q;
        return p;
    }

    // Puts a decoded character in place of the live bytes at taken[0, count).
    void replace(const size_t* taken, size_t count, const std::string& character, int level) {
        size_t first = taken[0], last = taken[count - 1];
        size_t gap_first = first;
        if (first > 0 && !live(first - 1)) {
            gap_first = gap_start_before(first);
            put(gap_first, kGone);
            put(first - 1, kGone);
        }
        for (size_t i = 0; i < count; ++i) {
            put(taken[i], kGone);
            if (i + 1 < count && taken[i + 1] > taken[i] + 1) {
                put(taken[i] + 1, kGone);
                put(taken[i + 1] - 1, kGone);
            }
        }
        size_t at = last + 1 - character.size();
        for (size_t i = 0; i < character.size(); ++i) {
            bytes_[at + i] = character[i];
            put(at + i, static_cast<uint8_t>((i == 0 ? kFirst : kNext) | news_bit(level + 1)));
        }
        mark_gap(gap_first, at - 1);
        live_ -= count - character.size();
        has_next_news_ = true;
        if (next_dense_) return;
        if (next_news_.size() < news_list_limit()) {
            next_news_.push_back(static_cast<uint32_t>(at));
        } else {
            next_dense_ = true;
            std::vector<uint32_t>().swap(next_news_);
        }
    }
    // Past this many characters, the next level is read whole, as the first was.
    size_t news_list_limit() const { return std::max<size_t>(1024, live_ / 16); }

    // The escape at live byte `p`, if any, put in place; the live byte after it, or after `p`.
    size_t decode_at(size_t p, int level) {
        if (bytes_[p] != '\\') return next_live(p);
        size_t taken[kLongestEscape] = {p};
        char c[kLongestEscape] = {'\\'};
        size_t n = 1;
        // Only as many bytes as the escape could take.
        auto gather = [&](size_t want) {
            for (size_t q; n < want && (q = next_live(taken[n - 1])) != kNone; ++n) {
                taken[n] = q;
                c[n] = bytes_[q];
            }
        };
        gather(2);
        if (n < 2) return kNone;
        // A quote that stands in the text as it is starts or ends a JSON string: no deeper
        // level's escape takes it, so none reaches across strings. (A decoded byte is the last
        // of the bytes its escape took, so a gap is right before it.)
        if (level > 0 && c[1] == '"' && live(taken[1] - 1)) return taken[1];
        if (c[1] == 'u') {
            gather(6);
            long unit = code_unit_at(c, n, 0);
            if (unit >= 0xD800 && unit <= 0xDBFF) gather(kLongestEscape);
        }
        auto e = escape_at(c, n);
        if (!e) return taken[1];
        replace(taken, e->taken, e->bytes, level);
        return next_live(taken[e->taken - 1]);
    }

    void found(size_t first, size_t last) {
        spans_.push_back({first, last + 1});
        if (spans_.size() > 2 * merged_ + 1024) {
            merge_overlapping(spans_);
            merged_ = spans_.size();
        }
    }

    // The text as it stands: the key anywhere, and every escape decoded.
    void first_level() {
        const char* t = text_.data();
        size_t n = text_.size();
        steps_ += 2 * n;
        for (size_t at = 0; at + key_.size() <= n;) {
            const void* hit = memmem(t + at, n - at, key_.data(), key_.size());
            if (!hit) break;
            size_t p = static_cast<size_t>(static_cast<const char*>(hit) - t);
            found(p, p + key_.size() - 1);
            at = p + 1;
        }
        const void* slash = std::memchr(t, '\\', n);
        if (!slash) return;
        bytes_ = text_;
        size_ = n;
        states_.assign((n + 1) / 2, static_cast<uint8_t>(kFirst | kFirst << 4));
        for (size_t p = static_cast<size_t>(static_cast<const char*>(slash) - t); p < n;) {
            p = decode_at(p, 0);
            if (p == kNone) break;
            slash = std::memchr(t + p, '\\', n - p);
            if (!slash) break;
            p = static_cast<size_t>(static_cast<const char*>(slash) - t);
        }
        start_level();
    }

    void start_level() {
        news_.swap(next_news_);
        next_news_.clear();
        dense_ = next_dense_;
        next_dense_ = false;
        if (dense_) std::vector<uint32_t>().swap(news_);
        has_news_ = has_next_news_;
        has_next_news_ = false;
    }

    // The characters the last decoding wrote, in order: their first and last bytes.
    struct Run {
        size_t first, last;
    };
    class News {
    public:
        News(Levels& l, int level) : l_(l), bit_(news_bit(level)) {}
        std::optional<Run> next() {
            for (; at_ < l_.news_.size(); ++at_, ++l_.steps_)
                if (l_.st(l_.news_[at_]) & bit_) break;
            if (at_ == l_.news_.size()) return std::nullopt;
            size_t first = l_.news_[at_++], last = first;
            while (last + 1 < l_.size_ && (l_.st(last + 1) & kKind) == kNext) ++last;
            return Run{first, last};
        }

    private:
        Levels& l_;
        uint8_t bit_;
        size_t at_ = 0;
    };

    // Looks for the key where it holds a character the last decoding wrote.
    void key_near_news(int level) {
        if (dense_) return search({first_live(), size_ - 1});
        size_t reach = key_.size() - 1;
        News news(*this, level);
        std::optional<Span> window;  // live bytes [begin, end]
        while (auto run = news.next()) {
            size_t from = back(run->first, reach), to = forward(run->last, reach);
            if (window && from <= window->end) {
                window->end = std::max(window->end, to);
                continue;
            }
            if (window) search(*window);
            window = Span{from, to};
        }
        if (window) search(*window);
    }

    // Looks for the key in the live bytes [w.begin, w.end], a chunk at a time.
    void search(Span w) {
        chunk_.clear();
        places_.clear();
        for (size_t p = w.begin;; p = next_live(p)) {
            chunk_ += bytes_[p];
            places_.push_back(p);
            bool end = p == w.end;
            if (end || chunk_.size() >= kChunk) {
                for (size_t at = 0; at + key_.size() <= chunk_.size();) {
                    const void* hit = memmem(chunk_.data() + at, chunk_.size() - at, key_.data(), key_.size());
                    if (!hit) break;
                    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - chunk_.data());
                    found(places_[i], places_[i + key_.size() - 1]);
                    at = i + 1;
                }
                steps_ += chunk_.size();
                if (end) return;
                // A key across the chunks' border starts in the last key-length-1 bytes.
                size_t keep = std::min(chunk_.size(), key_.size() - 1);
                chunk_.erase(0, chunk_.size() - keep);
                places_.erase(places_.begin(), places_.end() - static_cast<std::ptrdiff_t>(keep));
            }
        }
    }

    // Decodes the escapes that take a character the last decoding wrote: any other escape
    // would have been decoded at the level before.
    void decode_near_news(int level) {
        if (dense_) {
            for (size_t p = first_live(); p != kNone;) {
                put(p, static_cast<uint8_t>(st(p) & ~news_bit(level)));
                p = decode_at(p, level);
            }
            return start_level();
        }
        News news(*this, level);
        size_t done = 0;  // positions before it are read at this level
        while (auto run = news.next()) {
            for (size_t p = run->first; p <= run->last; ++p) put(p, static_cast<uint8_t>(st(p) & ~news_bit(level)));
            size_t p = std::max(back(run->first, kLongestEscape - 1), done);
            while (p != kNone && p <= run->last) p = decode_at(p, level);
            done = p == kNone ? size_ : p;
        }
        start_level();
    }

    static void merge_overlapping(std::vector<Span>& spans) {
        std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
        size_t out = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            // Overlapping stretches are one; stretches that merely touch stay two masks.
            if (out > 0 && spans[i].begin < spans[out - 1].end) spans[out - 1].end = std::max(spans[out - 1].end, spans[i].end);
            else spans[out++] = spans[i];
        }
        spans.resize(out);
    }

    // The stretches found, each widened to the characters of the last level it touches.
    std::vector<Span> whole_characters() {
        merge_overlapping(spans_);
        if (spans_.empty() || states_.empty()) return std::move(spans_);
        // One walk over the last level, character by character: [begin, end) of the text.
        size_t begin = 0, end = 0;
        auto character_holding = [&](size_t x) {
            while (end <= x) {
                begin = end;
                size_t p = begin;
                while (!live(p)) ++p, ++steps_;
                while (p + 1 < size_ && (st(p + 1) & kKind) == kNext) ++p, ++steps_;
                end = p + 1;
            }
            return Span{begin, end};
        };
        for (Span& s : spans_) {
            s.begin = character_holding(s.begin).begin;
            s.end = character_holding(s.end - 1).end;
        }
        merge_overlapping(spans_);
        return std::move(spans_);
    }

    std::string_view text_, key_;
    size_t& steps_;
    std::string bytes_;
    std::vector<uint8_t> states_;
    size_t size_ = 0;
    size_t live_;
    std::vector<Span> spans_;
    size_t merged_ = 0;
    // Where the last decoding wrote its characters: listed, or only marked in the buffer when
    // there are many (dense), and where the one in progress writes them.
    std::vector<uint32_t> news_, next_news_;
    bool dense_ = false, next_dense_ = false, has_news_ = false, has_next_news_ = false;
    std::string chunk_;
    std::vector<size_t> places_;
};

}  // namespace

std::string mask_key(std::string_view text, std::string_view key, size_t& steps) {
    if (key.empty()) return std::string(text);
    // The buffer notes where characters were written in 32 bits.
    if (text.size() > UINT32_MAX) return std::string(kMask);
    std::vector<Span> spans = Levels(text, key, steps).key_spans();
    if (spans.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (Span s : spans) {
        out.append(text.substr(done, s.begin - done));
        out.append(kMask);
        done = s.end;
    }
    out.append(text.substr(done));
    return out;
}

std::string mask_key(std::string_view text, std::string_view key) {
    size_t steps = 0;
    return mask_key(text, key, steps);
}


}  // namespace qw
