// Positions in one long line of text without segmenting the whole line on every key: the
// display column and the cluster count at cluster boundaries, remembered at marks a few
// hundred bytes apart. Segmenting starts afresh at every cluster, so walking on from a mark
// gives the same clusters as walking from the line's start; and a change of the line keeps
// every mark before it, since neither the text before a mark nor the code point at it moved.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qw::tui {

// Tab stops in columns: a tab takes the columns up to the next one.
inline constexpr int kTabWidth = 4;

// A cluster boundary of a line: its byte offset, the display column there and the number of
// clusters before it.
struct LinePos {
    size_t byte = 0;
    int col = 0;
    int index = 0;
};

// One cluster met while walking a line.
struct LineCluster {
    size_t off = 0, len = 0;
    int width = 0;  // a tab's own width at its column
    bool tab = false;
    bool blank = false;  // is_blank_cluster: what words are separated by
};

// Walks the clusters of `line` from a known boundary on.
class ClusterWalk {
public:
    ClusterWalk(std::string_view line, LinePos from) : line_(line), pos_(from) {}
    // The next cluster (false at the line's end); `pos()` is then the boundary after it.
    bool next(LineCluster& c);
    const LinePos& pos() const { return pos_; }

private:
    std::string_view line_;
    LinePos pos_;
};

// Bytes walked at least between two marks: a query walks about this far from its mark.
inline constexpr size_t kMarkSpacing = 512;

class LineIndex {
public:
    // `spacing` other than the default is for tests, which want marks everywhere.
    explicit LineIndex(size_t spacing = kMarkSpacing) : spacing_(spacing) {}

    // The line changed from byte `from` on: the marks at or after it are forgotten.
    void invalidate_from(size_t from);

    // The last mark at or before byte `b`, at column `col`, at cluster `index`: walking on
    // from it reaches the position wanted. Marks are added up to there as needed.
    LinePos mark_at_byte(std::string_view line, size_t b);
    LinePos mark_at_col(std::string_view line, int col);
    LinePos mark_at_index(std::string_view line, int index);

    // The first cluster boundary at or after byte `b` (the line's end at most).
    LinePos at_byte(std::string_view line, size_t b);

    // The heap memory the marks hold.
    size_t heap_bytes() const { return marks_.capacity() * sizeof(LinePos); }

private:
    template <class Past>
    LinePos last_mark_before(std::string_view line, Past past);
    template <class Past>
    void extend(std::string_view line, Past past);

    size_t spacing_;
    std::vector<LinePos> marks_{LinePos{}};  // ascending; the first is the line's start
    bool complete_ = false;  // marks added up to the line's end
};

}  // namespace qw::tui
