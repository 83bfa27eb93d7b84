// Favorites file: what a file holds → what loads, and the file's bytes after a toggle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "favorites.hpp"
#include "support/test_support.hpp"

namespace {

using qw::Favorite;

// Builds a `Favorite` with empty languages and time 0 by default, matching what a line holding
// only source and target decodes to.
Favorite fav(std::string s, std::string t, std::string sl = "", std::string tl = "", uint64_t at = 0) {
    return Favorite{std::move(s), std::move(t), std::move(sl), std::move(tl), at};
}

// `kA`/`kB`/`kC` are the exact serialized forms, members in written order, of `A`/`B`/`C`; the
// toggle tests compare file bytes against them.
const std::string kA = R"({"source":"a","target":"b","source_lang":"en","target_lang":"zh-CN","created_at":5})";
const std::string kB = R"({"source":"c","target":"d","source_lang":"auto","target_lang":"ja","created_at":6})";
const std::string kC = R"({"source":"e","target":"f","source_lang":"","target_lang":"","created_at":0})";
const Favorite A = fav("a", "b", "en", "zh-CN", 5);
const Favorite B = fav("c", "d", "auto", "ja", 6);
const Favorite C = fav("e", "f");

class FavoritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the process environment at the sandbox, so `favorites_path()` resolves inside it
        // rather than the real home.
        sb.apply_to_process();
        path = qw::favorites_path();
    }
    void write(std::string_view bytes) { qwtest::write_text(path, bytes); }
    std::string bytes() const { return qwtest::read_text(path); }

    qwtest::Sandbox sb;
    std::filesystem::path path;
};

TEST_F(FavoritesTest, PathIsBesideTheConfiguration) {
    EXPECT_EQ(path, sb.config_home / "quillwing" / "favorites.jsonl");
}

TEST_F(FavoritesTest, FileContentsToList) {
    // Lines are judged one at a time. Any object with string `source`/`target`, or an array of
    // exactly 2 or 5 elements, loads; a bad line is skipped and the rest still load. Invalid UTF-8
    // anywhere in the file yields an empty list instead.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<Favorite> want;
    } cases[] = {
        {"no_file", std::nullopt, {}},
        {"empty_file", "", {}},
        {"full_lines_in_order", kA + "\n" + kB + "\n", {A, B}},
        {"members_in_any_order", R"({"created_at":5,"target_lang":"zh-CN","target":"b","source_lang":"en","source":"a"})", {A}},
        {"only_source_and_target", R"({"source":"e","target":"f"})" "\n", {C}},
        {"array_of_two", R"(["e","f"])" "\n", {C}},
        {"array_of_five", R"(["a","b","en","zh-CN",5])" "\n", {A}},
        {"array_of_one_skipped", "[\"a\"]\n" + kB + "\n", {B}},
        {"array_of_six_skipped", "[\"a\",\"b\",\"en\",\"zh-CN\",5,1]\n" + kB + "\n", {B}},
        {"blank_and_space_lines_skipped", "\n   \n" + kA + "\n\t\n" + kB + "\n\n", {A, B}},
        {"crlf_line_ends", kA + "\r\n" + kB + "\r\n", {A, B}},
        {"last_line_without_line_feed", kA + "\n" + kB, {A, B}},
        {"white_space_around_a_line", "  " + kA + " \t\xE3\x80\x80\n", {A}},
        {"trailing_comment_skipped", kA + " // mine\n" + kB + "\n", {B}},
        {"second_value_skipped", kA + " " + kB + "\n" + kB + "\n", {B}},
        {"bad_json_skipped", "{\"source\":\"a\",\n" + kB + "\n", {B}},
        {"duplicate_member_skipped", R"({"source":"a","source":"x","target":"b"})" "\n" + kB + "\n", {B}},
        {"duplicate_unknown_member_ignored", R"({"x":1,"x":2,"source":"e","target":"f"})", {C}},
        {"unknown_members_ignored_whatever_their_value",
         R"({"note":{"deep":[1,{"source":5}]},"source":"e","extra":null,"target":"f","created_at":0})", {C}},
        {"missing_target_skipped", R"({"source":"a"})" "\n", {}},
        {"source_not_a_string_skipped", R"({"source":1,"target":"b"})" "\n", {}},
        {"null_language_skipped", R"({"source":"a","target":"b","source_lang":null})" "\n", {}},
        {"negative_time_skipped", R"({"source":"a","target":"b","created_at":-1})" "\n", {}},
        {"fractional_time_skipped", R"({"source":"a","target":"b","created_at":1.5})" "\n", {}},
        {"float_time_skipped", R"({"source":"a","target":"b","created_at":1.0})" "\n", {}},
        {"string_time_skipped", R"({"source":"a","target":"b","created_at":"5"})" "\n", {}},
        {"largest_time", R"({"source":"e","target":"f","created_at":18446744073709551615})",
         {fav("e", "f", "", "", 18446744073709551615ull)}},
        {"time_past_64_bits_skipped", R"({"source":"e","target":"f","created_at":18446744073709551616})", {}},
        {"not_a_record_skipped", "\"a\"\n5\nnull\ntrue\n" + kB + "\n", {B}},
        {"escaped_line_feed_and_unicode",
         R"({"source":"one\ntwo","target":"\u8bd1\u6587 ✓"})", {fav("one\ntwo", "译文 ✓")}},
        {"invalid_utf8_anywhere_empties_the_list", kA + "\n" + "{\"source\":\"\xff\",\"target\":\"b\"}\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file, so a case with `file` unset really tests the missing
        // file.
        std::filesystem::remove(path);
        if (c.file) write(*c.file);
        EXPECT_EQ(qw::load_favorites(), c.want);
    }
}

// The error texts name the field, the type found and the type expected; unknown members are
// ignored, but a duplicated known member is an error.
TEST(FavoriteDecoding, MessagesOfTheDecodingRules) {
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {R"({"target":"b"})", "missing field `source`"},
        {R"({"source":"a"})", "missing field `target`"},
        {R"({"source":"a","source":"b","target":"c"})", "duplicate field `source`"},
        {R"({"source":"a","target":"b","created_at":1,"created_at":2})", "duplicate field `created_at`"},
        {"true", "invalid type: boolean `true`, expected struct Favorite"},
        {R"("x")", R"(invalid type: string "x", expected struct Favorite)"},
        {"[]", "invalid length 0, expected struct Favorite with 5 elements"},
        {R"(["a"])", "invalid length 1, expected struct Favorite with 5 elements"},
        {R"({"source":1,"target":"b"})", "invalid type: integer `1`, expected a string"},
        {R"({"source":"a","target":{}})", "invalid type: map, expected a string"},
        {R"({"source":"a","target":"b","created_at":[1]})", "invalid type: sequence, expected u64"},
        {R"({"source":"a","target":"b","created_at":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"source":"a","target":"b","created_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"(["a",null])", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = qw::decode_favorite(c.line);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.want);
    }
    // 200 nested arrays inside an otherwise ignored member still make the line fail to decode, so
    // depth is limited even where the value is thrown away.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_FALSE(qw::decode_favorite(R"({"x":)" + deep + R"(,"source":"a","target":"b"})").ok());
}

// `toggle_favorite` returns true when it adds the pair and false when it removes it. A pair
// already present is removed, first match only, and the languages and time are ignored. Decodable
// lines are rewritten in full form, undecodable ones are copied verbatim in place, and blank lines
// and CRLF are dropped.
TEST_F(FavoritesTest, FileBytesAfterAToggle) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Favorite toggled;
        bool want_saved;
        std::string want_file;
    } cases[] = {
        {"no_file_creates_one_line", std::nullopt, A, true, kA + "\n"},
        {"only_entry_removed_leaves_empty_file", kA + "\n", A, false, ""},
        {"appended_at_the_end", kA + "\n" + kB + "\n", C, true, kA + "\n" + kB + "\n" + kC + "\n"},
        {"identity_is_the_pair_only", kA + "\n" + kB + "\n", fav("a", "b", "de", "fr", 99), false, kB + "\n"},
        {"pair_twice_only_first_removed", kA + "\n" + kB + "\n" + R"(["a","b"])" "\n", A, false,
         kB + "\n" + R"({"source":"a","target":"b","source_lang":"","target_lang":"","created_at":0})" "\n"},
        {"short_lines_written_whole", R"({"target":"f","source":"e"})" "\n", A, true, kC + "\n" + kA + "\n"},
        {"undecodable_lines_kept_verbatim_in_place",
         "not json\n" + kA + "\n  [\"only one\"]  \n" + kB + " trailing\n" + kC + "\n", A, false,
         "not json\n  [\"only one\"]  \n" + kB + " trailing\n" + kC + "\n"},
        {"blank_lines_and_crlf_dropped", kA + "\r\n\r\n   \n" + kB + "\r\n", C, true, kA + "\n" + kB + "\n" + kC + "\n"},
        {"line_feeds_escaped_one_entry_a_line", std::nullopt, fav("one\ntwo", "译\n文", "en", "zh-CN", 1), true,
         R"({"source":"one\ntwo","target":"译\n文","source_lang":"en","target_lang":"zh-CN","created_at":1})" "\n"},
        {"quotes_and_controls_escaped", std::nullopt, fav("\"q\"\\", "\t\x01", "", "", 2), true,
         R"({"source":"\"q\"\\","target":"\t\u0001","source_lang":"","target_lang":"","created_at":2})" "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole directory is removed, so the toggle must also create the directory when there
        // is no file.
        std::filesystem::remove_all(path.parent_path());
        if (c.file) write(*c.file);
        auto r = qw::toggle_favorite(c.toggled);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, c.want_saved);
        EXPECT_EQ(bytes(), c.want_file);
        // Only added entries are checked through `is_favorite`; for removals the file bytes
        // already show the outcome.
        if (c.want_saved) {
            EXPECT_TRUE(qw::is_favorite(c.toggled.source, c.toggled.target));
        }
    }
}

TEST_F(FavoritesTest, ToggleTwiceSavesThenRemoves) {
    EXPECT_FALSE(qw::is_favorite("a", "b"));
    // Each `value_or` default is the opposite of the expected result, so an error result fails the
    // check instead of passing silently.
    EXPECT_EQ(qw::toggle_favorite(A).value_or(false), true);
    EXPECT_TRUE(qw::is_favorite("a", "b"));
    EXPECT_EQ(qw::toggle_favorite(A).value_or(true), false);
    EXPECT_FALSE(qw::is_favorite("a", "b"));
    EXPECT_EQ(bytes(), "");
}

TEST_F(FavoritesTest, NewFileGetsUsualModeExistingKeepsItsOwn) {
    // With umask 022 a new file is created 0644. A rewrite of an existing file must then keep its
    // 0600 rather than reset it.
    mode_t old = ::umask(022);
    ASSERT_TRUE(qw::toggle_favorite(A).ok());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(qw::toggle_favorite(B).ok());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(old);
}

TEST_F(FavoritesTest, NewFavoriteTakesTheWallClock) {
    // Reading the clock before and after brackets the timestamp in whole seconds.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    Favorite f = qw::new_favorite("s", "t", "auto", "zh-CN");
    uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_EQ(f.source, "s");
    EXPECT_EQ(f.target, "t");
    EXPECT_EQ(f.source_lang, "auto");
    EXPECT_EQ(f.target_lang, "zh-CN");
    EXPECT_GE(f.created_at, before);
    EXPECT_LE(f.created_at, after);
}

// ---------------------------------------------------------------------------------------
// Nothing is lost

TEST_F(FavoritesTest, UnreadableFileIsNeverRewritten) {
    {
        SCOPED_TRACE("invalid UTF-8");
        // The valid first line does not help: the read fails as a whole, and the toggle leaves the
        // bytes untouched.
        const std::string content = kA + "\n\xff\xfe\n";
        write(content);
        auto r = qw::toggle_favorite(B);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "读取收藏失败: " + path.string() + ": 文件不是有效的 UTF-8");
        EXPECT_EQ(bytes(), content);
    }
    {
        SCOPED_TRACE("a directory in the file's place");
        std::filesystem::remove(path);
        std::filesystem::create_directories(path / "kept");
        auto r = qw::toggle_favorite(B);
        ASSERT_FALSE(r.ok());
        // Only the prefix is compared, because the OS error text for reading a directory is not
        // fixed here.
        EXPECT_EQ(r.error().display().rfind("读取收藏失败: " + path.string() + ": ", 0), 0u) << r.error().display();
        EXPECT_TRUE(std::filesystem::is_directory(path / "kept"));
    }
}

TEST_F(FavoritesTest, FailedSaveIsAFailure) {
    {
        SCOPED_TRACE("directory cannot be made");
        std::filesystem::remove_all(path.parent_path());
        // A regular file where the directory belongs makes directory creation fail with error 20;
        // the file must survive, and `save_favorites` fails the same way.
        qwtest::write_text(path.parent_path(), "a file where the directory belongs");
        auto r = qw::toggle_favorite(A);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "创建目录失败: " + path.parent_path().string() + ": Not a directory (os error 20)");
        EXPECT_EQ(qwtest::read_text(path.parent_path()), "a file where the directory belongs");
        EXPECT_FALSE(qw::save_favorites({A}).ok());
    }
    {
        SCOPED_TRACE("file cannot be written");
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::create_directories(path.parent_path());
        // A dangling symlink whose target directory does not exist makes the write fail with error
        // 2. The link is left as it was and nothing is recorded.
        std::filesystem::create_symlink(sb.dir.path / "missing-dir" / "favorites.jsonl", path);
        auto r = qw::toggle_favorite(A);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "写入收藏失败: " + path.string() + ": No such file or directory (os error 2)");
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_FALSE(qw::is_favorite("a", "b"));
    }
}

TEST_F(FavoritesTest, SaveWritesTheListWhole) {
    // `save_favorites` replaces the whole file: the junk line and `kA` are gone, and an empty list
    // writes an empty file.
    write("junk\n" + kA + "\n");
    ASSERT_TRUE(qw::save_favorites({B, C}).ok());
    EXPECT_EQ(bytes(), kB + "\n" + kC + "\n");
    ASSERT_TRUE(qw::save_favorites({}).ok());
    EXPECT_EQ(bytes(), "");
}

TEST_F(FavoritesTest, ConcurrentTogglesLoseNothing) {
    // 8 threads each add 10 distinct pairs. Every toggle must report "saved" and all 80 must load
    // afterwards, which needs each read-modify-write to be serialized.
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                auto r = qw::toggle_favorite(fav("s" + std::to_string(t) + "-" + std::to_string(i), "t"));
                if (!r.ok() || !*r) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto list = qw::load_favorites();
    EXPECT_EQ(list.size(), size_t(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(qw::is_favorite("s" + std::to_string(t) + "-" + std::to_string(i), "t"));
}

TEST_F(FavoritesTest, ReadersNeverSeeAHalfWrittenFile) {
    std::vector<Favorite> base;
    // 200 entries with 100-character targets make the file large enough that a partial write would
    // be visible to a reader.
    for (int i = 0; i < 200; ++i) base.push_back(fav("base" + std::to_string(i), std::string(100, 'x')));
    ASSERT_TRUE(qw::save_favorites(base).ok());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer flips one pair in and out, so the file alternates between 200 and 201
        // entries. Any load returning fewer than 200 would mean a reader saw a truncated file.
        for (int i = 0; i < 100; ++i) (void)qw::toggle_favorite(fav("flip", "flop"));
        done = true;
    });
    size_t smallest = base.size();
    while (!done) smallest = std::min(smallest, qw::load_favorites().size());
    writer.join();
    EXPECT_EQ(smallest, base.size());
}

}  // namespace
