// Entry point of `quillwing`, the daemon and its command line.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    qw::Status r = qw::cli_main(args);
    if (!r) {
        std::fflush(stdout);
        std::string text = r.error().report();
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
    return 0;
}
