// qw-key-counter FILE: a terminal program for paste tests. It puts its terminal in raw mode
// and keeps in FILE "<Ctrl+V bytes> <other bytes>" for everything it has read so far, rewritten
// atomically after every read ("0 0" once the terminal is raw).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

void report(const std::string& file, long ctrl_v, long other) {
    std::string tmp = file + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%ld %ld\n", ctrl_v, other);
        std::fclose(f);
        std::rename(tmp.c_str(), file.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) != 0) return 1;
    ::cfmakeraw(&t);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return 1;
    long ctrl_v = 0, other = 0;
    report(argv[1], 0, 0);
    char buf[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) (buf[i] == 0x16 ? ctrl_v : other) += 1;
        report(argv[1], ctrl_v, other);
    }
}
