// Entry point of `quillwing-daemon`, the daemon, which the command line `quillwing` becomes
// (with its action word as the only argument, if it had one) when no daemon answers.
#include <optional>

#include "cli.hpp"
#include "daemon.hpp"

int main(int argc, char** argv) {
    qw::Config config = qw::start_process();
    std::optional<qw::Action> initial;
    if (argc > 1) initial = qw::parse_action(argv[1]);
    return qw::exit_status(qw::run_daemon(config, std::move(initial)));
}
