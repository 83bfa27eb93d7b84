/*
 * Computes split's pieces in three passes: each constraint's wanted size, then a shrink or grow
 * pass that makes the sizes add up to the area's extent, then rectangles laid end to end from the
 * area's start.
 */
#include "tui/layout.hpp"

#include <algorithm>

namespace qw::tui {

std::vector<Rect> split(Rect area, Direction dir, const std::vector<Constraint>& cs) {
    // A negative extent counts as 0, and so does a negative constraint value below.
    const int total = std::max(0, dir == Direction::Vertical ? area.height : area.width);
    const size_t n = cs.size();
    std::vector<int> size(n);
    for (size_t i = 0; i < n; ++i) {
        int v = std::max(0, cs[i].value);
        // Percentages round half up through (total * v * 2 + 100) / 200: 25% of 10 is 2.5, which
        // gives 3, and 33% of 10 is 3.3, which gives 3.
        size[i] = cs[i].kind == Constraint::Kind::Percentage ? static_cast<int>((static_cast<long>(total) * v * 2 + 100) / 200)
                                                             : v;
    }
    long sum = 0;
    for (int s : size) sum += s;

    if (sum > total) {
        // Give way: percentages first, then exact lengths, then minimums, last piece first.
        for (auto kind : {Constraint::Kind::Percentage, Constraint::Kind::Length, Constraint::Kind::Min}) {
            // Each piece of the current kind gives up as much as still overflows, down to 0 if
            // needed; for example, two 60% pieces in 10 want 6 + 6, and the second is cut to 4.
            for (size_t i = n; i-- > 0 && sum > total;) {
                if (cs[i].kind != kind) continue;
                int cut = static_cast<int>(std::min<long>(size[i], sum - total));
                size[i] -= cut;
                sum -= cut;
            }
        }
    } else if (sum < total && n > 0) {
        int extra = static_cast<int>(total - sum);
        std::vector<size_t> mins;
        for (size_t i = 0; i < n; ++i)
            if (cs[i].kind == Constraint::Kind::Min) mins.push_back(i);
        if (mins.empty()) {
            // With no Min piece, all of the slack goes to the last piece.
            size[n - 1] += extra;
        } else {
            // For example, 5 extra cells over 2 Min pieces give 3 to the first and 2 to the
            // second.
            int share = extra / static_cast<int>(mins.size());
            int odd = extra % static_cast<int>(mins.size());
            for (size_t k = 0; k < mins.size(); ++k) size[mins[k]] += share + (static_cast<int>(k) < odd ? 1 : 0);
        }
    }

    std::vector<Rect> out;
    out.reserve(n);
    int pos = dir == Direction::Vertical ? area.y : area.x;
    for (size_t i = 0; i < n; ++i) {
        if (dir == Direction::Vertical)
            out.push_back(Rect{area.x, pos, area.width, size[i]});
        else
            out.push_back(Rect{pos, area.y, size[i], area.height});
        pos += size[i];
    }
    return out;
}

std::vector<Rect> split(Rect area, Direction dir, std::initializer_list<Constraint> constraints) {
    return split(area, dir, std::vector<Constraint>(constraints));
}

}  // namespace qw::tui
