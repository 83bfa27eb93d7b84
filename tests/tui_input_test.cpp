// The input decoder against the byte strings real terminals send: each case decoded whole,
// then split at every byte position into two reads, and one byte per read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/input.hpp"

using namespace qw::tui;

namespace {

// One table row: a name printed on failure, the bytes as one terminal write, and the events they
// must decode to, in order.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<Event> want;
};

// Shorthands for expected key events: K for a named key, C for a character, F for function key
// number n. m is a mask of kCtrl, kAlt and kShift; 0 means no modifiers.
KeyEvent K(Key k, uint8_t m = 0) { return KeyEvent::of(k, m); }
KeyEvent C(char32_t c, uint8_t m = 0) { return KeyEvent::chr(c, m); }
KeyEvent F(uint8_t n, uint8_t m = 0) { return KeyEvent::function(n, m); }

// Joins each event's describe text with a trailing blank, so a failed comparison prints both
// sequences in readable form.
std::string show(const std::vector<Event>& evs) {
    std::string s;
    for (const auto& e : evs) s += describe(e) + " ";
    return s;
}

// Feeds the pieces in order, then lets the Esc time-out pass.
std::vector<Event> decode(const std::vector<std::string>& pieces) {
    // A fresh decoder for each call, so no held bytes carry over from one case to the next.
    InputDecoder d;
    std::vector<Event> out;
    for (const auto& p : pieces) d.feed(p, out);
    // Without this, cases that end in an unfinished sequence would give nothing: "\x1b" alone must
    // become Esc, and "\x1b[" must become Alt+[.
    if (d.pending()) d.flush(out);
    return out;
}

// A function-local static is built on first use and then shared by every test below.
const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        {"plain letters", "ab", {C('a'), C('b')}},
        {"Ctrl+C and Ctrl+Q", "\x03\x11", {C('c', kCtrl), C('q', kCtrl)}},
        {"Ctrl+S, Ctrl+Y, Ctrl+R, Ctrl+D", "\x13\x19\x12\x04",
         {C('s', kCtrl), C('y', kCtrl), C('r', kCtrl), C('d', kCtrl)}},
        {"Enter is CR", "\r", {K(Key::Enter)}},
        {"Ctrl+J is LF", "\n", {C('j', kCtrl)}},
        {"Backspace as DEL", "\x7f", {K(Key::Backspace)}},
        {"Backspace as BS", "\x08", {K(Key::Backspace)}},
        {"Tab", "\t", {K(Key::Tab)}},
        {"Back-Tab", "\x1b[Z", {K(Key::BackTab)}},
        {"lone Esc", "\x1b", {K(Key::Esc)}},
        {"two Esc", "\x1b\x1b", {K(Key::Esc), K(Key::Esc)}},
        {"F2 as CSI", "\x1b[12~", {F(2)}},
        {"F2 as SS3", "\x1bOQ", {F(2)}},
        {"F2 on the Linux console", "\x1b[[B", {F(2)}},
        {"Shift+F2", "\x1b[1;2Q", {F(2, kShift)}},
        {"Ctrl+F2 as CSI tilde", "\x1b[12;5~", {F(2, kCtrl)}},
        {"F5 and F12", "\x1b[15~\x1b[24~", {F(5), F(12)}},
        {"arrows as CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {K(Key::Up), K(Key::Down), K(Key::Right), K(Key::Left)}},
        {"arrows as SS3", "\x1bOA\x1bOB\x1bOC\x1bOD", {K(Key::Up), K(Key::Down), K(Key::Right), K(Key::Left)}},
        {"Shift+Up", "\x1b[1;2A", {K(Key::Up, kShift)}},
        {"Alt+Left", "\x1b[1;3D", {K(Key::Left, kAlt)}},
        {"Ctrl+Right", "\x1b[1;5C", {K(Key::Right, kCtrl)}},
        {"Ctrl+Alt+Shift+Down", "\x1b[1;8B", {K(Key::Down, kCtrl | kAlt | kShift)}},
        {"Home and End in three forms", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {K(Key::Home), K(Key::End), K(Key::Home), K(Key::End), K(Key::Home), K(Key::End), K(Key::Home),
          K(Key::End)}},
        {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {K(Key::Insert), K(Key::Delete), K(Key::PageUp), K(Key::PageDown)}},
        {"Shift+Delete", "\x1b[3;2~", {K(Key::Delete, kShift)}},
        {"rxvt Shift+Up and Ctrl+Left", "\x1b[a\x1bOd", {K(Key::Up, kShift), K(Key::Left, kCtrl)}},
        {"rxvt Ctrl+Delete", "\x1b[3^", {K(Key::Delete, kCtrl)}},
        {"keypad Enter", "\x1bOM", {K(Key::Enter)}},
        {"Alt+letter as ESC prefix", "\x1b" "a", {C('a', kAlt)}},
        {"Alt+Enter", "\x1b\r", {K(Key::Enter, kAlt)}},
        {"Alt+Backspace", "\x1b\x7f", {K(Key::Backspace, kAlt)}},
        {"Ctrl+Alt+C", "\x1b\x03", {C('c', kCtrl | kAlt)}},
        {"Alt+non-ASCII", "\x1b\xc3\xa9", {C(U'é', kAlt)}},
        {"Alt+Up through an ESC prefix", "\x1b\x1b[A", {K(Key::Up, kAlt)}},
        {"Alt+[ told by the time-out", "\x1b[", {C('[', kAlt)}},
        {"Alt+O told by the time-out", "\x1bO", {C('O', kAlt)}},
        {"UTF-8 characters", "\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x98\x80", {C(U'é'), C(U'你'), C(U'😀')}},
        {"CSI u with Ctrl", "\x1b[99;5u", {C('c', kCtrl)}},
        {"CSI u with Ctrl+Shift gives the upper case", "\x1b[113;6u", {C('Q', kCtrl | kShift)}},
        {"CSI u Shift+Enter", "\x1b[13;2u", {K(Key::Enter, kShift)}},
        {"modifyOtherKeys Alt+Enter", "\x1b[27;3;13~", {K(Key::Enter, kAlt)}},
        {"focus and mouse reports ignored", "\x1b[I\x1b[O\x1b[<0;3;4Mx", {C('x')}},
        {"unknown CSI dropped", "\x1b[99~y", {C('y')}},
        {"stray paste end dropped", "\x1b[201~z", {C('z')}},
        {"invalid byte dropped", "\xff" "a", {C('a')}},
        {"overlong form and surrogate dropped", "\xc0\xaf\xed\xa0\x80" "k", {C('k')}},
        {"C1 control dropped", "\xc2\x9b" "k", {C('k')}},
        {"paste", "\x1b[200~hello world\x1b[201~", {PasteEvent{"hello world"}}},
        {"empty paste", "\x1b[200~\x1b[201~", {PasteEvent{""}}},
        {"paste keeps LF and turns CR LF and CR into LF", "\x1b[200~a\nb\r\nc\rd\x1b[201~",
         {PasteEvent{"a\nb\nc\nd"}}},
        {"paste body with escapes stays text", "\x1b[200~\x1b[A\x03\x1b\x1b[201~", {PasteEvent{"\x1b[A\x03\x1b"}}},
        {"paste with invalid UTF-8 repaired", "\x1b[200~a\xffz\x1b[201~", {PasteEvent{"a\xEF\xBF\xBDz"}}},
        {"keys around a paste", "x\x1b[200~mid\x1b[201~\r", {C('x'), PasteEvent{"mid"}, K(Key::Enter)}},
        {"two pastes", "\x1b[200~1\x1b[201~\x1b[200~2\x1b[201~", {PasteEvent{"1"}, PasteEvent{"2"}}},
    };
    return k;
}

}  // namespace

TEST(TuiInput, DecodesWhole) {
    for (const auto& c : cases()) {
        // The described text gives a readable message; the second check compares the events
        // themselves, field by field.
        EXPECT_EQ(show(decode({c.bytes})), show(c.want)) << c.name;
        EXPECT_EQ(decode({c.bytes}), c.want) << c.name;
    }
}

TEST(TuiInput, DecodesSplitAtEveryByte) {
    // A read may end anywhere, even inside a sequence or a UTF-8 character: the decoder holds
    // the unfinished bytes and no time-out passes between the two reads.
    for (const auto& c : cases()) {
        // The cut runs from 1 to size-1, so both reads are non-empty; a one-byte case has no split
        // and is covered only by the other tests.
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
            InputDecoder d;
            std::vector<Event> out;
            d.feed(c.bytes.substr(0, cut), out);
            d.feed(c.bytes.substr(cut), out);
            if (d.pending()) d.flush(out);
            EXPECT_EQ(show(out), show(c.want)) << c.name << " cut at " << cut;
        }
    }
}

TEST(TuiInput, DecodesOneBytePerRead) {
    for (const auto& c : cases()) {
        std::vector<std::string> pieces;
        // Each byte becomes its own read, so a four-byte character such as U+1F600 arrives in four
        // reads and every sequence is held across reads.
        for (char b : c.bytes) pieces.emplace_back(1, b);
        EXPECT_EQ(show(decode(pieces)), show(c.want)) << c.name;
    }
}

TEST(TuiInput, PendingOnlyWhileASequenceMayContinue) {
    InputDecoder d;
    std::vector<Event> out;
    // A lone ESC could be Esc, an Alt prefix or the start of a sequence, so it is held and nothing
    // is emitted.
    d.feed("\x1b", out);
    EXPECT_TRUE(d.pending());
    EXPECT_TRUE(out.empty());
    d.feed("[1;5", out);  // still a sequence: no event yet
    EXPECT_TRUE(d.pending());
    d.feed("A", out);
    EXPECT_FALSE(d.pending());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(out[0]), KeyEvent::of(Key::Up, kCtrl));

    // Inside a paste nothing times out: the body waits for its end marker.
    out.clear();
    // The trailing ESC might begin the end marker; the decoder is inside a paste, so it reports
    // nothing pending.
    d.feed("\x1b[200~abc\x1b", out);
    EXPECT_FALSE(d.pending());
    // flush is called even though nothing is pending; it must leave the unfinished paste untouched
    // and emit no event.
    d.flush(out);
    EXPECT_TRUE(out.empty());
    // The held ESC and these bytes together form the end marker, so the body is exactly "abc" with
    // no ESC in it.
    d.feed("[201~", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::get<PasteEvent>(out[0]).text, "abc");
}

TEST(TuiInput, LargePasteAcrossManyReads) {
    // A body far larger than any read, with fragments that look like the end marker.
    std::string body;
    // Lines are added until the body reaches 3,000,000 bytes. Each line holds "\x1b[20 " and
    // "\x1b[201 ", prefixes of the end marker broken by a blank, which must stay in the text.
    for (int i = 0; body.size() < 3'000'000; ++i) body += "line " + std::to_string(i) + " \x1b[20 \x1b[201 x\n";
    std::string bytes = "\x1b[200~" + body + "\x1b[201~q";
    InputDecoder d;
    std::vector<Event> out;
    // Reads of 4093 bytes end at places that fall inside lines and fragments; substr clamps the
    // last, shorter read.
    for (size_t i = 0; i < bytes.size(); i += 4093) d.feed(std::string_view(bytes).substr(i, 4093), out);
    // No flush is needed: after 'q' nothing is held, so both events are already out.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<PasteEvent>(out[0]).text, body);
    EXPECT_EQ(std::get<KeyEvent>(out[1]), KeyEvent::chr('q'));
}

TEST(TuiInput, JunkNeverGrowsUnbounded) {
    // An unterminated CSI is dropped once it is longer than any real one.
    InputDecoder d;
    std::vector<Event> out;
    d.feed("\x1b[", out);
    // 2000 parameter bytes follow "\x1b[", far longer than any real sequence.
    for (int i = 0; i < 1000; ++i) d.feed("1;", out);
    d.feed("a", out);
    EXPECT_FALSE(d.pending());
    ASSERT_FALSE(out.empty());
    // Had the sequence still been open, 'a' would end it as a CSI final byte. It comes out as a
    // plain character, so the junk was dropped before it arrived.
    EXPECT_EQ(describe(out.back()), "a");
}

TEST(TuiInput, RandomInputDecodesTheSameHoweverItIsSplit) {
    // Bytes drawn from what sequences are made of: without a time-out in between, where the
    // reads end must not change the events.
    const std::string alphabet =
        std::string("\x1b\x1b\x1b[[O0123456789;;~~ABCDHFPQRSZuq^$@\r\n\x7f\x03") + "\xc3\xa9\xe4\xbd\xa0\xff" + "200~201~";
    // A fixed seed makes every round repeatable; each draw keeps 15 bits, 0 to 32767.
    uint32_t seed = 99;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 300; ++round) {
        // Now and then longer than any real sequence, to reach the junk limit; some rounds are
        // one long CSI of parameter bytes.
        const bool long_csi = round % 10 == 5;
        const std::string from = long_csi ? std::string("0123456789;;") : alphabet;
        std::string bytes = long_csi ? "\x1b[" : "";
        // Rounds divisible by 5 draw 1 to 700 bytes, the rest 1 to 60. So every long CSI round can
        // run past the junk limit.
        size_t len = 1 + rnd() % (round % 5 == 0 ? 700 : 60);
        for (size_t i = 0; i < len; ++i) bytes += from[rnd() % from.size()];
        // Decoding the whole string gives the reference. Both paths flush once at the end, so only
        // where the reads end differs.
        const std::string whole = show(decode({bytes}));
        std::vector<std::string> pieces;
        for (size_t i = 0; i < bytes.size();) {
            // Pieces of 1 to 5 bytes; substr clamps the final piece to what is left.
            size_t n = 1 + rnd() % 5;
            pieces.push_back(bytes.substr(i, n));
            i += n;
        }
        EXPECT_EQ(show(decode(pieces)), whole) << "round " << round;
    }
}
