// Keeps the README true: every configuration block in it decodes with the real configuration
// decoder and names a service kind the daemon knows, and every command line in its shell blocks
// (and in its compositor key bindings) is one the programs (or the Makefile) really accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"

namespace {

struct Block {
    std::string lang;
    std::string text;
    int line = 0;  // of the opening fence
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Block> fenced_blocks(const std::string& markdown) {
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    Block* open = nullptr;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), "", n});
                open = &blocks.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

// Shell words of one command line: blanks split, single and double quotes group, a '#' at the
// start of a word begins a comment.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word), word.clear(), in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::set<std::string> makefile_targets() {
    std::set<std::string> targets;
    std::istringstream in(read_file(QW_SOURCE_DIR "/Makefile"));
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (line.empty() || line[0] == '\t' || line[0] == '#' || colon == std::string::npos) continue;
        if (line.find('=') != std::string::npos && line.find('=') < colon) continue;
        std::istringstream names(line.substr(0, colon));
        std::string name;
        while (names >> name) targets.insert(name);
    }
    return targets;
}

const std::vector<Block>& readme_blocks() {
    static const std::vector<Block> blocks = fenced_blocks(read_file(QW_SOURCE_DIR "/README.md"));
    return blocks;
}

}  // namespace

TEST(Readme, ConfigurationBlocksDecodeAndCoverEveryServiceKind) {
    std::set<std::string> kinds;
    int toml_blocks = 0;
    for (const auto& b : readme_blocks()) {
        if (b.lang != "toml") continue;
        ++toml_blocks;
        auto config = qw::config_from_toml(b.text);
        ASSERT_TRUE(static_cast<bool>(config)) << "README line " << b.line << ": " << config.error().display();
        for (const auto& p : config->providers) {
            EXPECT_TRUE(p.kind == "openai" || p.kind == "deepl" || p.kind == "libre" || p.kind == "libretranslate")
                << "README line " << b.line << ": unknown kind " << p.kind;
            kinds.insert(p.kind == "libretranslate" ? "libre" : p.kind);
        }
    }
    ASSERT_GT(toml_blocks, 0) << "the README shows no configuration";
    EXPECT_EQ(kinds, (std::set<std::string>{"deepl", "libre", "openai"}));
}

TEST(Readme, CommandLinesAreRealOnes) {
    const auto targets = makefile_targets();
    for (const auto& b : readme_blocks()) {
        if (b.lang != "sh" && b.lang != "conf") continue;
        std::istringstream in(b.text);
        std::string line;
        while (std::getline(in, line)) {
            auto words = shell_words(line);
            // A compositor's key binding runs what follows its "exec".
            if (b.lang == "conf") {
                auto exec = std::find(words.begin(), words.end(), "exec");
                words.erase(words.begin(), exec == words.end() ? words.end() : exec + 1);
            }
            // Leading NAME=value words set the environment of the command that follows.
            while (!words.empty() && words[0].find('=') != std::string::npos) words.erase(words.begin());
            if (words.empty()) continue;
            std::string prog = words[0].substr(words[0].rfind('/') == std::string::npos ? 0 : words[0].rfind('/') + 1);
            std::vector<std::string> args(words.begin() + 1, words.end());
            SCOPED_TRACE("README line near " + std::to_string(b.line) + ": " + line);
            if (prog == "quillwing") {
                if (args.empty()) continue;
                const std::string& first = args[0];
                bool known = first == "tui" || first == "-h" || first == "--help" || first == "-V" ||
                             first == "--version" || qw::parse_action(first).has_value();
                EXPECT_TRUE(known) << first;
                if (first == "tui") {
                    for (size_t i = 1; i < args.size(); ++i) EXPECT_EQ(args[i], "--settings");
                }
            } else if (prog == "quillwing-tui") {
                for (const auto& a : args) EXPECT_TRUE(a == "--settings" || a == "--with-selection") << a;
            } else if (prog == "make") {
                for (const auto& a : args) {
                    if (a.find('=') == std::string::npos) {
                        EXPECT_TRUE(targets.count(a)) << "make " << a;
                    }
                }
            }
        }
    }
}
