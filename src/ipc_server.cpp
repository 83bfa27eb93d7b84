#include "ipc_server.hpp"

namespace qw {

Task<void> ipc_server_task(CommandSender) { co_return; }

}  // namespace qw
