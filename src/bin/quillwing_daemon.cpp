// Entry point of `quillwing-daemon`, the daemon, which the command line `quillwing` becomes
// (with its action word as the only argument, if it had one) when no daemon answers.
#include <optional>
#include <string>

#include "cli.hpp"
#include "daemon.hpp"

int main(int argc, char** argv) {
    qw::Config config = qw::start_process();
    std::optional<std::string> word;
    if (argc > 1 && qw::parse_action(argv[1])) word = argv[1];
    return qw::exit_status(qw::run_daemon(config, word));
}
