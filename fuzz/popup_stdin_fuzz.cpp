// The popup's standard input as a stream: split at "\n" as its reader does, each line decoded.
// A command is a JSON document (a raw NUL byte never is), it survives the copy the reader
// makes to hand it to the window, and the stream ends at the first line that is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "popup/stdin_line.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qw::popup::StdinLine;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);

        StdinLine decoded = qw::popup::decode_stdin_line(line);
        if (decoded.kind == StdinLine::Kind::End) {
            QW_FUZZ_CHECK(!qw::valid_utf8(line), std::string(line));
            break;
        }
        if (decoded.kind == StdinLine::Kind::Skip) continue;
        QW_FUZZ_CHECK(line.find('\0') == std::string_view::npos, std::string(line));
        qw::Json handed_over = decoded.command;  // the reader copies it into the posted call
        QW_FUZZ_CHECK(handed_over == decoded.command, std::string(line));
    }
    return 0;
}
