// Widgets drawn into a Buffer: bordered blocks with rounded corners and a title, and
// paragraphs of styled lines with optional word wrap and vertical scroll (also kept laid out
// between frames, for texts too large to lay out on every frame).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.hpp"
#include "tui/style.hpp"

namespace qw::tui {

// Borders on all four sides with rounded corners (╭ ╮ ╰ ╯, │ and ─) and a title written over
// the top border from its second column, cut before the top-right corner.
struct Block {
    Line title{};        // spans in their own styles
    Style border_style{};
};

// The area inside the borders (empty when the area is too small for any).
Rect block_inner(Rect area);
// Draws the block's borders and title over `area`; returns `block_inner(area)`.
Rect render_block(Buffer& buf, Rect area, const Block& block);

enum class Wrap {
    None,        // lines that do not fit are cut
    KeepIndent,  // word wrap; leading white space of every line kept
    TrimIndent,  // word wrap; leading white space of every line removed
};

struct Paragraph {
    Text text{};
    Style style{};         // base style, under each span's own
    Wrap wrap = Wrap::None;
    int scroll_y = 0;      // laid-out lines skipped at the top
};

// Lays the text out for `width` columns: explicit lines stay lines; with wrapping, each is
// broken at white space (the white space at a break is dropped), a word wider than the
// whole width is broken between clusters, and a break may also fall before or after any
// wide (CJK) character. A wide character is never split. Each output line keeps its
// source line's alignment.
std::vector<Line> wrap_text(const Text& text, int width, Wrap wrap);

// Draws the laid-out lines from `scroll_y` on, each aligned left or right in `area`.
void render_paragraph(Buffer& buf, Rect area, const Paragraph& p);

// A text with a number that changes whenever the text does, so that a kept layout of it can
// tell a new text from the one it laid out without keeping or comparing a copy.
class VersionedText {
public:
    VersionedText() = default;
    // Neither copied nor moved: a text moved from would keep a version that names another text.
    VersionedText(const VersionedText&) = delete;
    VersionedText& operator=(const VersionedText&) = delete;

    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }
    // Never the same for two different texts, in any two VersionedTexts of the process.
    uint64_t version() const { return version_; }
    // Replaces the text. The old text's buffer goes with it (an assignment would keep it for a
    // shorter text, a large text's memory with it).
    void set(std::string text);

private:
    std::string text_;
    uint64_t version_ = 0;  // the empty text every VersionedText starts with
};

// A paragraph of one style laid out once per text version, width and wrap mode and kept:
// drawing it again costs only the lines shown, so that a result of megabytes is not laid out
// anew on every key.
class ParagraphCache {
public:
    // Draws what render_paragraph draws for Paragraph{text_from(text.str(), style), {}, wrap, scroll_y}.
    void render(Buffer& buf, Rect area, const VersionedText& text, Style style, Wrap wrap, int scroll_y);
    // Forgets the layout and gives its memory back.
    void clear();

private:
    void lay_out(std::string_view text, int width, Wrap wrap);

    bool laid_out_ = false;
    uint64_t version_ = 0;  // the text laid out, for `width_` columns and `wrap_`
    int width_ = 0;
    Wrap wrap_ = Wrap::None;
    std::string lines_;         // the laid-out lines' bytes, one after the other
    std::vector<size_t> ends_;  // where each laid-out line ends in `lines_`
};

}  // namespace qw::tui
