#include "selection_watch.hpp"

namespace qw {

// The Wayland watch is not built yet: with no watcher, the gate sees its channel close and ends.
void run_selection_watch(SelectionEvents::Sender, std::shared_ptr<Locked<std::optional<std::string>>>) {}

}  // namespace qw
