#include "engine_requests.hpp"

namespace qw {

Task<RequestResult> handle_request(IpcCommand command, std::shared_ptr<PopupHost>, std::shared_ptr<EngineState>) {
    co_return RequestResult::err("未知命令: " + command.cmd);
}

}  // namespace qw
