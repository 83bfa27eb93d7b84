#include "hotkeys.hpp"

namespace qw {

Task<Status> run_global_shortcuts(CommandSender) {
    co_return fail(ErrorChain("GlobalShortcuts 门户不可用"));
}

}  // namespace qw
