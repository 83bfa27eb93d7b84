// The layout splitter: a rectangle split into rows or columns by exact lengths, minimums and
// percentages, with no margins and no spacing.
#pragma once

#include <initializer_list>
#include <vector>

#include "tui/screen.hpp"

namespace qw::tui {

struct Constraint {
    enum class Kind { Length, Min, Percentage };
    Kind kind;
    int value;

    static constexpr Constraint length(int n) { return {Kind::Length, n}; }
    static constexpr Constraint min(int n) { return {Kind::Min, n}; }
    static constexpr Constraint percentage(int p) { return {Kind::Percentage, p}; }
};

enum class Direction { Vertical /* rows */, Horizontal /* columns */ };

// Splits `area` into one piece per constraint, in order, covering the area exactly.
// Each piece first wants its length, its minimum, or its percentage of the whole (rounded to
// the nearest); space left over goes to the minimum pieces (shared equally, the first ones
// taking the odd cells), or to the last piece when there is none. When the wanted sizes do
// not fit, percentages give way first, then exact lengths, then minimums, each from the last
// piece backwards.
std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<Constraint> constraints);
std::vector<Rect> split(Rect area, Direction dir, const std::vector<Constraint>& constraints);

}  // namespace qw::tui
