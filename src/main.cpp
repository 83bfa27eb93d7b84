// Entry point of `quillwing`, the command line, which becomes the daemon's program
// (quillwing-daemon) when no daemon answers.
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) { return qw::exit_status(qw::cli_main(std::vector<std::string>(argv + 1, argv + argc))); }
