#include "translate.hpp"

namespace qw {

Task<Result<Translation>> translate_text(Config, std::string) { co_return fail(ErrorChain("翻译服务尚不可用")); }

}  // namespace qw
