/*
 * LineIndex keeps an ascending vector of LinePos marks, whose first entry is always the line's
 * start, and grows it lazily. A query walks clusters with ClusterWalk from the last mark, adding a
 * mark whenever at least spacing_ bytes have passed since the previous one, and stops once a mark
 * lies past the wanted position. An edit cuts the marks at and after the change and clears
 * complete_.
 */
#include "tui/line_index.hpp"

#include <algorithm>

#include "tui/unicode.hpp"

namespace qw::tui {

bool ClusterWalk::next(LineCluster& c) {
    if (pos_.byte >= line_.size()) return false;
    std::string_view rest = line_.substr(pos_.byte);
    GraphemeIter it(rest);
    Grapheme g;
    it.next(g);
    c.off = pos_.byte;
    c.len = it.offset();
    std::string_view bytes = rest.substr(0, c.len);
    c.tab = bytes == "\t";
    // A tab's width runs to the next stop; a tab at column 6 takes 2.
    c.width = c.tab ? kTabWidth - pos_.col % kTabWidth : g.width;
    c.blank = is_blank_cluster(bytes);
    pos_.byte += c.len;
    pos_.col += c.width;
    ++pos_.index;
    return true;
}

void LineIndex::invalidate_from(size_t from) {
    // The line's start stays a mark whatever changed.
    auto keep = std::partition_point(marks_.begin() + 1, marks_.end(), [&](const LinePos& m) { return m.byte < from; });
    marks_.erase(keep, marks_.end());
    // Capacity is released only once it exceeds four times the size plus 64.
    if (marks_.capacity() > 4 * marks_.size() + 64) marks_.shrink_to_fit();
    complete_ = false;
}

template <class Past>
void LineIndex::extend(std::string_view line, Past past) {
    if (complete_ || past(marks_.back())) return;
    ClusterWalk walk(line, marks_.back());
    LineCluster c;
    while (walk.next(c)) {
        const LinePos& p = walk.pos();
        // No mark is placed at the line's end itself.
        if (p.byte - marks_.back().byte >= spacing_ && p.byte < line.size()) {
            marks_.push_back(p);
            // Stops once a mark passes the target; complete_ stays false, so a later query can
            // extend further.
            if (past(p)) return;
        }
    }
    complete_ = true;
}

template <class Past>
LinePos LineIndex::last_mark_before(std::string_view line, Past past) {
    extend(line, past);
    auto it = std::partition_point(marks_.begin(), marks_.end(), [&](const LinePos& m) { return !past(m); });
    // Returns the last mark not past the target, or the line's start when even the second mark is
    // past it.
    return it == marks_.begin() ? marks_.front() : *(it - 1);
}

LinePos LineIndex::mark_at_byte(std::string_view line, size_t b) {
    return last_mark_before(line, [b](const LinePos& m) { return m.byte > b; });
}

LinePos LineIndex::mark_at_col(std::string_view line, int col) {
    return last_mark_before(line, [col](const LinePos& m) { return m.col > col; });
}

LinePos LineIndex::mark_at_index(std::string_view line, int index) {
    return last_mark_before(line, [index](const LinePos& m) { return m.index > index; });
}

LinePos LineIndex::at_byte(std::string_view line, size_t b) {
    ClusterWalk walk(line, mark_at_byte(line, b));
    LineCluster c;
    // Walks until reaching b; when b falls inside a cluster, the result is the boundary after that
    // cluster.
    while (walk.pos().byte < b && walk.next(c)) {
    }
    return walk.pos();
}

}  // namespace qw::tui
