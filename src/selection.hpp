// One-off reads of the PRIMARY selection or the clipboard as text over the Wayland
// data-control protocols: the choice of a text type among those offered, and the bounded
// transfer of the owner's data.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "unique_fd.hpp"

namespace qw {

// A selection owner that never finishes writing must not hold a reader thread for good, and
// one that writes without end must not fill the memory.
struct TransferLimits {
    std::chrono::milliseconds time;
    size_t max_bytes;
};
inline constexpr TransferLimits kTransferLimits{std::chrono::seconds(5), size_t{32} << 20};

// The type to ask for among the offered ones (in the owner's order); none when no type is text.
std::optional<std::string> choose_text_mime(const std::vector<std::string>& offered);

// Reads a pipe to its end as UTF-8 text within the limits.
Result<std::string> read_offer_data(UniqueFd fd, TransferLimits limits);

// The PRIMARY selection (primary = true) or the clipboard, exactly as its owner sent it, on a
// connection of its own. Blocks the calling thread.
Result<std::string> read_wayland_selection(bool primary, TransferLimits limits = kTransferLimits);

}  // namespace qw
