// Screen-area recognition: real tesseract on images drawn with ImageMagick, a stand-in for
// KDE's spectacle on PATH, the stand-in Screenshot portal on a private dbus-daemon, and the
// whole flow with the stand-in popup (in-process and through the real daemon).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>

#include "config.hpp"
#include "engine.hpp"
#include "engine_actions.hpp"
#include "i18n.hpp"
#include "image_check.hpp"
#include "ocr.hpp"
#include "popup_host.hpp"
#include "screenshot.hpp"
#include "ipc_test_client.hpp"
#include "socket_path.hpp"
#include "support/answer_server.hpp"
#include "support/dbus_bus.hpp"
#include "support/draining_runtime.hpp"
#include "support/logged_process.hpp"
#include "support/popup_stand_in.hpp"
#include "support/test_support.hpp"

using namespace qw;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// Images drawn once for all tests: a line of English, a line of Simplified Chinese, nothing.
struct Images {
    // Declared before the paths so that dir.path already has its value when they are built, since
    // members are initialised in declaration order.
    qwtest::TempDir dir;
    fs::path english = dir.path / "english.png";
    fs::path chinese = dir.path / "chinese.png";
    fs::path blank = dir.path / "blank.png";

    // Each draw throws on failure, so the first images() call throws and no test is handed a
    // partial set of images.
    Images() {
        draw({"-size", "900x120", "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize",
              "48", "-fill", "black", "-annotate", "+20+80", "Quillwing reads text", english.string()});
        draw({"-size", "700x140", "xc:white", "-font", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
              "-pointsize", "64", "-fill", "black", "-annotate", "+20+100", "你好世界，翻译", chinese.string()});
        draw({"-size", "400x100", "xc:white", blank.string()});
    }
    // Runs convert with empty stdin and a 60-second limit. The thrown message carries convert's
    // stderr when it ran, or the spawn error when it could not start.
    static void draw(std::vector<std::string> args) {
        SpawnOptions o;
        o.argv = {"/usr/bin/convert"};  // ImageMagick's, not whatever "convert" comes first on PATH
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        auto r = run_to_end(o, "", std::chrono::seconds(60));
        if (!r || !r->status.success()) throw std::runtime_error("convert failed: " + (r ? r->err : r.error().display()));
    }
};

// Built on first use and kept for the rest of the process; C++ constructs a function-local static
// only once, even when first calls run concurrently. The tests copy, link or read these files.
const Images& images() {
    static Images i;
    return i;
}

// The exact text drawn into the English image; recognising that image must give back these 20
// characters and nothing more.
const char* const kEnglishText = "Quillwing reads text";

// The file as recognition gets it; throws when it does not pass the check.
CheckedImage checked(const fs::path& p) {
    // Two layers: an error when the check refuses the file, and an empty value, reported here as
    // missing or empty.
    auto c = open_checked_image(p);
    if (!c) throw std::runtime_error(c.error().display());
    if (!*c) throw std::runtime_error("missing or empty: " + p.string());
    return std::move(**c);
}

// tesseract's worker threads spin while they wait for each other: on a loaded machine one
// recognition then takes a minute instead of seconds. One thread keeps the tests' time sane.
const std::pair<const char*, const char*> kTesseractThreads{"OMP_THREAD_LIMIT", "1"};

// Stands in for KDE's spectacle: records its arguments, whether a file was already at its
// output path and the mode of the output's directory, then does what "spectacle-mode" says.
void write_spectacle(const fs::path& dir) {
    // The output path is the fifth argument, the one after "-o" in the flow's call. The script
    // resets PATH for itself, so it behaves the same when a test narrows PATH. A mode with no
    // branch, such as "nothing", writes no file and still exits 0.
    qwtest::write_text(dir / "spectacle",
                       "#!/bin/sh\n"
                       "PATH=/usr/bin:/bin\n"
                       "dir=${0%/*}\n"
                       "out=$5\n"
                       "printf '%s\\n' \"$@\" > \"$dir/spectacle-args\"\n"
                       "[ -e \"$out\" ] && : > \"$dir/spectacle-found-old\"\n"
                       "stat -c %a \"${out%/*}\" > \"$dir/spectacle-dir-mode\"\n"
                       "case $(cat \"$dir/spectacle-mode\") in\n"
                       "  image) cp \"$dir/spectacle-image\" \"$out\" ;;\n"
                       "  empty) : > \"$out\" ;;\n"
                       "  image-then-fail) cp \"$dir/spectacle-image\" \"$out\"; exit 3 ;;\n"
                       "  slow) sleep 1; : > \"$dir/spectacle-finished\" ;;\n"
                       "  text) printf '/etc/hostname\\n' > \"$out\" ;;\n"
                       "  link) ln -s \"$dir/spectacle-image\" \"$out\" ;;\n"
                       "esac\n"
                       "exit 0\n");
    // owner_all (mode 700) makes the script executable so that the flow can start it.
    fs::permissions(dir / "spectacle", fs::perms::owner_all);
}

class OcrTest : public testing::Test {
protected:
    void SetUp() override {
        // Ignored so that writing to a pipe whose reader has gone returns an error instead of
        // ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        sb.apply_to_process();
        // Cleared so that the outer session's display, bus and temporary directory cannot steer
        // the flow.
        for (const char* v : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR"}) ::unsetenv(v);
        // Saved for TearDown; an unset PATH comes back as an empty one.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        ::setenv(kTesseractThreads.first, kTesseractThreads.second, 1);
        // The status texts compared below are the English ones.
        set_current_locale("en");
        // Puts the spectacle script beside the popup, first on PATH, and by default has it copy
        // the English image. The KDE desktop set above is what selects spectacle over the portal.
        write_spectacle(bin());
        spectacle_makes("image", images().english);
        // One enabled provider at the answer server with target zh-CN, so every translation the
        // flow asks for reaches that server.
        qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\nsource_lang = \"auto\"\n\n[[providers]]\n"
                                             "name = \"local\"\nkind = \"libre\"\nendpoint = \"" +
                                                 server.base_url() + "\"\nenabled = true\n");
    }
    // Restores PATH and removes what SetUp set; variables that SetUp cleared stay cleared.
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        for (const char* v : {"XDG_CURRENT_DESKTOP", "TMPDIR", "OMP_THREAD_LIMIT"}) ::unsetenv(v);
    }

    // The popup's directory, first on PATH, also holds the spectacle script and all of its record
    // files.
    fs::path bin() const { return popup.dir(); }
    // The script reads the mode file on every run; without an image argument, the previous
    // spectacle-image stays in place.
    void spectacle_makes(const std::string& mode, const fs::path& image = {}) {
        qwtest::write_text(bin() / "spectacle-mode", mode);
        if (!image.empty()) fs::copy_file(image, bin() / "spectacle-image", fs::copy_options::overwrite_existing);
    }
    // One entry per line of the record. The script ends each argument with a newline, so the last
    // argument is kept too.
    std::vector<std::string> spectacle_args() const {
        std::vector<std::string> out;
        std::string all = qwtest::read_text(bin() / "spectacle-args");
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(all.substr(at, nl - at));
        return out;
    }

    // Waits up to two minutes; an ASSERT in this void helper returns only from the helper. get()
    // rethrows any exception that escapes the action.
    void run_ocr() {
        auto f = asio::co_spawn(rt.executor(), run_action(action::Ocr{}, host, state), asio::use_future);
        ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
        f.get();
    }
    // (Wrapped: a future needs a result type that can be made empty.)
    template <class T>
    static Task<std::optional<T>> optional_of(Task<T> task) {
        co_return co_await std::move(task);
    }
    template <class T>
    T await(Task<T> task) {
        auto f = asio::co_spawn(rt.executor(), optional_of(std::move(task)), asio::use_future);
        if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("task did not end");
        return std::move(*f.get());
    }
    // Each popup line is one JSON message; a line that does not parse throws.
    std::vector<Json> messages() const {
        std::vector<Json> out;
        for (const auto& l : popup.lines()) out.push_back(Json::parse(l));
        return out;
    }
    // Shows a status first, so that the flow's hide reaches a running popup.
    // One whole capture after a first show, translated; the path spectacle was told to write.
    fs::path translate_one_capture() {
        // The four lines after this first show are the hide, the recognising status, the
        // recognised text and the result, in the order the whole-flow test checks. The path
        // returned is spectacle's fifth argument.
        show_popup_first();
        size_t before = popup.lines().size();
        run_ocr();
        EXPECT_TRUE(popup.wait_for_lines(before + 4));
        EXPECT_EQ(messages().back()["fields"]["result_text"], "识别的译文");
        return spectacle_args().at(4);
    }
    // An empty text request only brings up the popup; get() waits without a time limit.
    void show_popup_first() {
        auto f = asio::co_spawn(rt.executor(), run_action(action::TranslateText{""}, host, state), asio::use_future);
        f.get();
        ASSERT_TRUE(popup.wait_for_lines(1));
    }

    qwtest::Sandbox sb;
    qwtest::TempDir tools;
    // Built from tools.path, so tools must be declared above it.
    qwtest::StandInPopup popup{tools.path / "bin"};
    // Every translation request gets this one answer, so the flow's result is this text whatever
    // was recognised.
    qwtest::AnswerServer server{R"({"translatedText":"识别的译文"})"};
    std::string old_path;
    qwtest::DrainingRuntime rt;
    // Fresh for each test, so fields such as favorited do not carry over from one test to the
    // next.
    std::shared_ptr<PopupHost> host = std::make_shared<PopupHost>();
    std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
};

TEST_F(OcrTest, RecognizeTextReadsImagesWithTheGivenLanguages) {
    // 24 bytes shaped like a PNG start, followed by lines of file names.
    const fs::path png_over_text = tools.path / "png-over-text.png";
    qwtest::write_text(png_over_text, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x03\x84\0\0\0\x78", 24) +
                                          "/etc/hostname\n/etc/hostname\n");
    fs::create_directories(tools.path / "shots:");
    const fs::path url_like = (tools.path / "shots:").string() + "//today.png";
    fs::copy_file(images().english, url_like);
    struct Case {
        const char* name;
        fs::path image;
        std::string langs;
        std::string text;         // expected result, or
        std::string error_start;  // the start of the expected error
    } cases[] = {
        {"English line", images().english, "eng", kEnglishText, ""},
        {"Chinese line, default languages", images().chinese, default_ocr_langs(), "你好世界，翻译", ""},
        {"blank image", images().blank, default_ocr_langs(), "", "未识别到文字"},
        {"unknown language", images().english, "xx_none", "", "tesseract 失败: "},
        // Starts like a PNG of a sane size, so tesseract takes it for one (and never for a list
        // of names).
        {"PNG signature over text", png_over_text, "eng", "", "tesseract 失败: "},
        // tesseract would fetch a name holding "://" as a URL.
        {"name holding ://", url_like, "eng", kEnglishText, ""},
    };
    // Each file goes through the check first, as in the flow, and is then recognised with the
    // case's languages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckedImage image = checked(c.image);
        auto r = await(recognize_text(image, c.langs));
        if (c.error_start.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().display(), StartsWith(c.error_start));
            // The error is a single message with no cause beneath it.
            EXPECT_EQ(r.error().messages().size(), 1u);
            // tesseract's own complaint follows, trimmed.
            if (c.error_start != "未识别到文字") {
                // The no-text error is not checked for further text; tesseract failures must add
                // text after the prefix and must not end with a newline.
                EXPECT_GT(r.error().display().size(), c.error_start.size());
                EXPECT_FALSE(r.error().display().ends_with("\n"));
            }
        }
    }
}

// Only bin() is on PATH and it holds no tesseract, so the spawn fails with ENOENT, shown as the
// system's message and number.
TEST_F(OcrTest, MissingTesseractIsReportedWithTheSystemError) {
    ::setenv("PATH", bin().c_str(), 1);
    CheckedImage image = checked(images().english);
    auto r = await(recognize_text(image, "eng"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "启动 tesseract 失败（请安装 tesseract-ocr）: No such file or directory (os error 2)");
}

// What the check let through is what tesseract reads, whatever the name holds by then.
TEST_F(OcrTest, RecognitionReadsTheCheckedFileNotWhatItsNameHoldsLater) {
    const fs::path shot = tools.path / "shot.png";
    fs::copy_file(images().english, shot);
    // The checked image keeps the English file; the rename below puts the Chinese image under the
    // same name.
    CheckedImage image = checked(shot);
    fs::copy_file(images().chinese, tools.path / "other.png");
    fs::rename(tools.path / "other.png", shot);
    auto r = await(recognize_text(image, "eng"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, kEnglishText);
    // named_by reports that the name now leads to a different file.
    EXPECT_FALSE(image.named_by(shot));
}

// Every format that the check lets through is one that tesseract reads here.
TEST_F(OcrTest, EveryAcceptedImageFormatIsRead) {
    struct Case {
        const char* name;
        std::vector<std::string> convert_args;  // between the English image and the output
        const char* output;
    } cases[] = {
        {"PNG", {}, "a.png"},
        {"JPEG", {}, "a.jpg"},
        {"TIFF", {}, "a.tif"},
        {"BMP", {"-type", "TrueColor", "-compress", "none"}, "BMP3:a.bmp"},
        {"BMP, version 5 header", {"-type", "TrueColor", "-compress", "none"}, "a.bmp"},
        {"GIF", {}, "a.gif"},
        {"WebP", {}, "a.webp"},
        {"PBM", {}, "a.pbm"},
        {"PGM", {}, "a.pgm"},
        {"PGM, plain", {"-compress", "none"}, "a-plain.pgm"},
        {"PPM", {}, "a.ppm"},
        {"PAM", {}, "a.pam"},
        {"JPEG 2000", {}, "a.jp2"},
        {"JPEG 2000 codestream", {}, "a.j2k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = c.output;
        // A "FORMAT:" prefix selects convert's output format and is not part of the file name:
        // "BMP3:a.bmp" gives the prefix "BMP3:" and the file a.bmp. With no ":", find gives npos,
        // npos + 1 is 0, and the prefix is empty.
        std::string prefix = out.substr(0, out.find(':') + 1);
        fs::path file = tools.path / out.substr(prefix.size());
        std::vector<std::string> args{images().english.string()};
        args.insert(args.end(), c.convert_args.begin(), c.convert_args.end());
        args.push_back(prefix + file.string());
        // convert writes the English image in the case's format, and the result then goes through
        // the check and tesseract.
        Images::draw(args);
        CheckedImage image = checked(file);
        auto r = await(recognize_text(image, "eng"));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, kEnglishText);
    }
}

// Only the leading bytes are judged. The P-number cases show that what follows the magic decides:
// a newline or tab and then a header passes, while a blank and then words, or only blanks, fails.
// A signature cut short fails as well.
TEST(ImageSignature, OnlyImageFormatsPass) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string head;
        bool image;
    } cases[] = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, true},
        {"JPEG", "\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01"s, true},
        {"TIFF, little-endian", "II*\0\x08\0\0\0\0\0\0\0\0\0\0\0"s, true},
        {"TIFF, big-endian", "MM\0*\0\0\0\x08\0\0\0\0\0\0\0\0"s, true},
        {"GIF89a", "GIF89a\x84\x03x\0\xf7\0\0\0\0\0"s, true},
        {"WebP", "RIFF\x76\x0d\0\0WEBPVP8 "s, true},
        {"PGM", "P5\n900 120\n255\n\xff"s, true},
        {"PAM", "P7\nWIDTH 900\nHEIGH"s, true},
        {"BMP, info header 40", "BM\xd6\xf1\x04\0\0\0\0\0" "6\0\0\0(\0\0\0"s, true},
        {"JPEG 2000", "\0\0\0\x0cjP  \r\n\x87\n\0\0\0\x14"s, true},
        {"a list of names", "/etc/hostname\n/etc/passwd\n"s, false},
        {"text starting with BM", "BMW owners' list, 2024\n"s, false},
        {"text starting with P1", "P1: first point of the plan"s, false},
        {"text starting with P3 and a blank", "P3 is the plan, P4 comes later"s, false},
        {"PPM, plain, with a comment", "P3\n# made by hand\n900 120\n"s, true},
        {"PBM, the width after a tab", "P4\t900 120\n\xff\xff\xff\xff\xff\xff\xff"s, true},
        {"text starting with P7 and a blank", "P7 is the seventh point of it"s, false},
        {"PAM, a comment first", "P7\n#by hand\nWIDTH 900\nHEIGHT 12"s, true},
        {"PAM, ENDHDR at once", "P7\nENDHDR\n\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s, true},
        {"P5 and only blanks", "P5                              "s, false},
        {"GIF of no version", "GIF88a\x84\x03x\0\xf7\0\0\0\0\0"s, false},
        {"RIFF sound", "RIFF\x76\x0d\0\0WAVEfmt "s, false},
        {"PDF", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0"s, false},
        {"ZIP", "PK\x03\x04\x14\0\0\0\x08\0\0\0\0\0\0\0"s, false},
        {"ELF", "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0"s, false},
        {"PNG cut short", "\x89PNG\r\n"s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(image_signature(c.head), c.image) << c.name;
}

// Builds PATH variants: "with" finds spectacle in its second entry, "without" holds only a
// directory named spectacle, and "linked" holds only a symbolic link to the empty file.
TEST(SpectacleChoice, DesktopAndPathDecide) {
    qwtest::TempDir d;
    fs::create_directories(d.path / "with");
    qwtest::write_text(d.path / "with" / "spectacle", "");  // not even executable: only presence counts
    fs::create_directories(d.path / "linked");
    fs::create_symlink(d.path / "with" / "spectacle", d.path / "linked" / "spectacle");
    fs::create_directories(d.path / "dir" / "spectacle");
    fs::create_directories(d.path / "without");
    const std::string with = (d.path / "without").string() + ":" + (d.path / "with").string();
    const std::string without = (d.path / "without").string() + ":" + (d.path / "dir").string();
    const std::string linked = (d.path / "linked").string();
    struct Case {
        const char* desktop;
        const char* path;
        bool spectacle;
    } cases[] = {
        {nullptr, with.c_str(), false},  // unset: the portal, even with spectacle installed
        {"KDE", with.c_str(), true},
        {"GNOME:KDE", with.c_str(), true},
        {"kde", with.c_str(), true},
        {"X-Plasma-kDe-Session", with.c_str(), true},
        {"GNOME", with.c_str(), false},
        {"", with.c_str(), false},
        {"KDE\xff", with.c_str(), false},  // not UTF-8
        {"KDE", without.c_str(), false},   // a directory named spectacle is no program
        {"KDE", linked.c_str(), true},     // a link to a regular file
        {"KDE", nullptr, false},           // PATH unset
    };
    for (const auto& c : cases)
        EXPECT_EQ(use_spectacle(c.desktop, c.path), c.spectacle)
            << (c.desktop ? c.desktop : "(unset)") << " / " << (c.path ? c.path : "(unset)");
}

// Each case either yields a path or is refused with a message that quotes the whole URI after a
// fixed prefix.
TEST(PortalUri, OnlyLocalFileUrisNameAPath) {
    struct Case {
        const char* uri;
        const char* path;  // null: refused
    } cases[] = {
        {"file:///tmp/shot.png", "/tmp/shot.png"},
        {"file:///tmp/Screenshot%20from%20today.png", "/tmp/Screenshot from today.png"},
        {"file://localhost/tmp/a.png", "/tmp/a.png"},
        {"file://LocalHost/tmp/a.png", "/tmp/a.png"},
        {"FILE:///tmp/a.png", "/tmp/a.png"},
        {"file:///tmp/%E6%88%AA%E5%9B%BE.png", "/tmp/截图.png"},
        {"file:///tmp/100%.png", "/tmp/100%.png"},  // not an escape: kept as it stands
        {"file:///tmp/a.png?x=1#frag", "/tmp/a.png"},
        {"file:/tmp/a.png", "/tmp/a.png"},
        {"file://elsewhere/tmp/a.png", nullptr},
        {"file://elsewhere", nullptr},
        {"http://localhost/tmp/a.png", nullptr},
        {"/tmp/a.png", nullptr},
        {"file://", nullptr},
        {"file:///tmp/a%00.png", nullptr},  // would be a shorter, other path to the system
    };
    for (const auto& c : cases) {
        auto r = local_path_from_uri(c.uri);
        if (c.path) {
            ASSERT_TRUE(r) << c.uri << ": " << r.error().display();
            EXPECT_EQ(r->native(), c.path) << c.uri;
        } else {
            // The streamed text is built only when the assertion fails, that is when r holds a
            // path, so r-> has a value there.
            ASSERT_FALSE(r) << c.uri << " gave " << r->native();
            EXPECT_EQ(r.error().display(), std::string("截图返回了非本地文件 URI: ") + c.uri);
        }
    }
}

// favorited is set before the action so that the test can check it survives the flow's reset of
// the popup fields.
TEST_F(OcrTest, WholeFlowHidesCapturesRecognisesDeletesAndTranslates) {
    show_popup_first();
    state->favorited = true;
    run_ocr();
    ASSERT_TRUE(popup.wait_for_lines(5));
    auto m = messages();
    // The line from the first show, then the hide, the recognising status, the recognised text and
    // the result.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[1], Json::parse(R"({"kind":"hide"})"));
    const auto& running = m[2]["fields"];
    EXPECT_EQ(running["busy"], true);
    EXPECT_EQ(running["status_text"], "Screenshot captured, recognizing text…");
    EXPECT_EQ(running["source_text"], "");
    EXPECT_EQ(running["result_text"], "");
    EXPECT_EQ(running["error"], false);
    EXPECT_EQ(running["favorited"], true);  // kept through the reset
    EXPECT_EQ(running["provider_text"], "local · libre");
    EXPECT_EQ(m[3]["fields"]["source_text"], kEnglishText);
    EXPECT_EQ(m[3]["fields"]["busy"], true);
    EXPECT_EQ(m[4]["fields"]["result_text"], "识别的译文");
    EXPECT_EQ(m[4]["fields"]["status_text"], "local · Done");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(server.requests()[0].body, HasSubstr(kEnglishText));

    auto args = spectacle_args();
    ASSERT_EQ(args.size(), 5u);
    // The flags come first in this order and the output path last, where the script reads it as
    // $5.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"-r", "-b", "-n", "-o"}));
    // The file name carries 13 digits, the millisecond count since the epoch that the old-file
    // test below fills in name by name.
    EXPECT_TRUE(std::regex_match(args[4], std::regex(sb.runtime_dir.string() + "/quillwing-ocr-[0-9]{13}\\.png")))
        << args[4];
    EXPECT_FALSE(fs::exists(args[4]));  // deleted after recognition
}

// c.lines counts the hide. "nothing" and "empty" give the hide and the failure; the blank image
// adds the recognising status before its failure; a successful run adds the recognised text and
// the result, for 4.
TEST_F(OcrTest, SpectacleOutcomes) {
    struct Case {
        const char* mode;
        fs::path image;
        const char* status;     // of the last show
        const char* result;     // of the last show
        bool translated;
        size_t lines;           // the hide included
    } cases[] = {
        {"nothing", {}, "Screenshot failed: 截图已取消（Spectacle 未生成图片）", "", false, 2},
        {"empty", {}, "Screenshot failed: 截图已取消（Spectacle 未生成图片）", "", false, 2},
        // The exit status is not examined: the image counts.
        {"image-then-fail", images().english, "local · Done", "识别的译文", true, 4},
        {"image", images().blank, "OCR failed", "未识别到文字", false, 3},
    };
    show_popup_first();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        spectacle_makes(c.mode, c.image);
        size_t before = popup.lines().size();
        size_t requests_before = server.requests().size();
        run_ocr();
        ASSERT_TRUE(popup.wait_for_lines(before + c.lines));
        // Equal as well as reached: a run must not add lines beyond the expected ones.
        EXPECT_EQ(popup.lines().size(), before + c.lines);
        const auto last = messages().back()["fields"];
        EXPECT_EQ(last["status_text"], c.status);
        EXPECT_EQ(last["result_text"], c.result);
        EXPECT_EQ(last["busy"], false);
        EXPECT_EQ(last["source_text"], c.translated ? kEnglishText : "");
        // error is set only for the recognition failure; a failed screenshot leaves it false even
        // though the status reports the failure.
        EXPECT_EQ(last["error"], std::string(c.result) == "未识别到文字");
        EXPECT_EQ(server.requests().size(), requests_before + (c.translated ? 1 : 0));
        // In every outcome, nothing remains at the path spectacle was given.
        EXPECT_FALSE(fs::exists(spectacle_args().at(4)));
    }
}

// The spectacle script is still found in bin(), so the capture succeeds and only tesseract's spawn
// fails; the whole error chain goes into the result area.
TEST_F(OcrTest, MissingTesseractShowsTheChainInTheResultArea) {
    ::setenv("PATH", bin().c_str(), 1);
    run_ocr();
    ASSERT_TRUE(popup.wait_for_lines(2));
    const auto last = messages().back()["fields"];
    EXPECT_EQ(last["status_text"], "OCR failed");
    EXPECT_EQ(last["result_text"], "启动 tesseract 失败（请安装 tesseract-ocr）: No such file or directory (os error 2)");
    EXPECT_EQ(last["error"], true);
    EXPECT_EQ(last["source_text"], "");
    EXPECT_TRUE(state->status_error.load());
    EXPECT_FALSE(fs::exists(spectacle_args().at(4)));
}

TEST_F(OcrTest, AnOldFileAtTheImagePathIsNeverTakenForTheScreenshot) {
    // Old images at every name the next seconds can give.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // 10000 hard links cover every millisecond name of the next ten seconds, so whatever name the
    // capture picks already holds an image.
    for (long long ms = now; ms < now + 10000; ++ms)
        fs::create_hard_link(images().english, sb.runtime_dir / ("quillwing-ocr-" + std::to_string(ms) + ".png"));
    spectacle_makes("nothing");
    run_ocr();
    ASSERT_TRUE(popup.wait_for_lines(1));
    // spectacle wrote nothing, so the planted image must not be taken as its result.
    EXPECT_EQ(messages().back()["fields"]["status_text"], "Screenshot failed: 截图已取消（Spectacle 未生成图片）");
    // The script records whether a file was already at its output path; the missing marker shows
    // that spectacle never found one there.
    EXPECT_FALSE(fs::exists(bin() / "spectacle-found-old"));
    EXPECT_FALSE(fs::exists(spectacle_args().at(4)));
    // No translation request, so nothing was recognised from a planted image.
    EXPECT_TRUE(server.requests().empty());
}

// Another user who can write to a shared runtime directory must not be able to plant a link
// at the predictable name or swap the image before it is read.
TEST_F(OcrTest, SharedRuntimeDirectoryGetsAPrivateDirectoryPerCapture) {
    // Mode 755 makes the runtime directory readable by everyone, and with it the flow must give
    // each capture a private subdirectory.
    fs::permissions(sb.runtime_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::path image = translate_one_capture();
    // A directory named with six letters or digits directly under the runtime directory, and the
    // usual millisecond file name inside it.
    EXPECT_TRUE(std::regex_match(image.parent_path().filename().string(), std::regex("quillwing-ocr-[A-Za-z0-9]{6}")))
        << image;
    EXPECT_EQ(image.parent_path().parent_path(), sb.runtime_dir);
    EXPECT_TRUE(std::regex_match(image.filename().string(), std::regex("quillwing-ocr-[0-9]{13}\\.png"))) << image;
    // The script recorded the directory's mode in octal through stat -c %a; 700 lets only the
    // owner enter it.
    EXPECT_EQ(qwtest::read_text(bin() / "spectacle-dir-mode"), "700\n");
    EXPECT_FALSE(fs::exists(image.parent_path()));  // removed with the image
}

// Without XDG_RUNTIME_DIR the runtime directory is the user's own private one inside the shared
// temporary directory, so the image goes straight into it.
TEST_F(OcrTest, TemporaryDirectoryFallbackIsPrivateAlready) {
    qwtest::TempDir shared;
    // Mode 1777: everyone may write, with the sticky bit set, as in a shared temporary directory.
    fs::permissions(shared.path, fs::perms::all | fs::perms::sticky_bit);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", shared.path.c_str(), 1);
    // Prepared before the flow, which must arrive at the same directory; the image is then
    // expected directly inside it, with no further subdirectory.
    auto dir = qw::prepare_runtime_dir();
    ASSERT_TRUE(static_cast<bool>(dir)) << dir.error().display();
    fs::path image = translate_one_capture();
    EXPECT_EQ(image.parent_path(), *dir);
    EXPECT_EQ(image.parent_path().parent_path(), shared.path);
    EXPECT_FALSE(fs::exists(image));
}

// The refusal text for a file whose head matches no accepted format; several tests compare against
// it.
const std::string kNotAnImage = "不是 tesseract 能读的图片格式（PNG、JPEG、TIFF、BMP、GIF、WebP、PNM、JPEG 2000）";

// spectacle writes under a name of ours in a directory of ours: what it leaves there passes
// the same check before tesseract sees it, and is deleted as before.
TEST_F(OcrTest, SpectaclesFileMustPassTheCheckToo) {
    struct Case {
        const char* mode;
        std::string reason;
    } cases[] = {
        {"text", kNotAnImage},
        {"link", "是符号链接"},
    };
    show_popup_first();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // "text" writes a list of file names at the output path; "link" leaves a symbolic link
        // there to the English image.
        spectacle_makes(c.mode, images().english);
        size_t before = popup.lines().size();
        run_ocr();
        ASSERT_TRUE(popup.wait_for_lines(before + 2));
        const fs::path image = spectacle_args().at(4);
        EXPECT_EQ(messages().back()["fields"]["status_text"],
                  "Screenshot failed: 截图文件未通过检查: " + image.string() + ": " + c.reason);
        std::error_code ec;
        // symlink_status does not follow links, so a link left at the name would count as present
        // even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(image, ec)));
        // Removing the refused link must leave the file it pointed to.
        EXPECT_TRUE(fs::exists(bin() / "spectacle-image"));
        EXPECT_TRUE(server.requests().empty());
    }
}

// The limit is 300 ms. "slow" sleeps for one second, so the limit runs out; with PATH set to
// "/nowhere", spectacle cannot be started at all.
TEST_F(OcrTest, SpectacleThatNeverEndsTimesOutAndIsLeftRunning) {
    struct Case {
        const char* mode;
        const char* path;  // PATH for the capture
        std::string error;
    } cases[] = {
        {"slow", nullptr, "Spectacle 截图超时: deadline has elapsed"},
        {"image", "/nowhere", "启动 Spectacle 失败（请安装 spectacle）: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        spectacle_makes(c.mode, images().english);
        // PATH stays "/nowhere" for the rest of the test; the waiting loop below does no PATH
        // lookup.
        if (c.path) ::setenv("PATH", c.path, 1);
        auto r = await(capture_with_spectacle(300ms));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // Not stopped at the limit: it finishes on its own.
    auto until = std::chrono::steady_clock::now() + 20s;
    // The slow script creates its marker after its sleep. Up to 20 s are allowed, and finding the
    // marker shows that the timed-out capture did not stop the process.
    while (!fs::exists(bin() / "spectacle-finished") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(bin() / "spectacle-finished"));
}

// The portal's way, against the stand-in Screenshot portal on a private bus.
class PortalOcrTest : public OcrTest {
protected:
    // Clearing the desktop makes the flow take the portal's way, and the bus variable points it at
    // the private bus. The three files are the screenshot with blanks in its name, a different
    // image for forged answers, and an empty file.
    void SetUp() override {
        OcrTest::SetUp();
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        fs::copy_file(images().english, shot);
        fs::copy_file(images().chinese, forged);
        qwtest::write_text(empty, "");
    }
    void TearDown() override {
        // The portal is dropped before its bus is killed.
        portal.reset();
        bus.kill();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        OcrTest::TearDown();
    }
    // Percent-encodes blanks only: "Screenshot from today.png" becomes
    // "Screenshot%20from%20today.png", and every other character passes unchanged.
    static std::string encoded(const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
        return out;
    }

    qwtest::PrivateBus bus;
    std::unique_ptr<qwtest::PortalStandIn> portal;
    qwtest::TempDir pictures;
    fs::path shot = pictures.path / "Screenshot from today.png";
    fs::path forged = pictures.path / "planted.png";
    fs::path empty = pictures.path / "empty.png";
};

// step is the portal's scripted answer to Screenshot; a null step leaves the bus with no portal.
TEST_F(PortalOcrTest, Outcomes) {
    struct Case {
        const char* name;
        Json step;          // the scenario's "screenshot" step; null: no portal on the bus
        fs::path path;      // the path of a success
        std::string error;  // else the error
    };
    const std::string other_host = "file://elsewhere" + shot.string();
    const Case cases[] = {
        {"percent-encoded path", {{"uri", "file://" + encoded(shot)}}, shot, ""},
        {"localhost", {{"uri", "file://localhost" + encoded(shot)}}, shot, ""},
        {"other host", {{"uri", other_host}}, {}, "截图返回了非本地文件 URI: " + other_host},
        {"cancelled", {{"response", 1}}, {}, "截图被取消或 portal 返回错误: the request was cancelled"},
        {"failed", {{"response", 2}}, {}, "截图被取消或 portal 返回错误: the portal reported a failure"},
        {"call refused", {{"error", "org.freedesktop.portal.Error.Failed"}}, {},
         "调用截图 portal 失败（请确认 xdg-desktop-portal 正在运行）: org.freedesktop.portal.Error.Failed: refused by the stand-in"},
        {"empty file", {{"uri", "file://" + empty.string()}}, {}, "截图文件不存在或为空: " + empty.string()},
        {"forged response first",
         {{"uri", "file://" + encoded(shot)}, {"forge", {{"response", 0}, {"uri", "file://" + forged.string()}}}},
         shot, ""},
        {"no portal", nullptr, {}, "调用截图 portal 失败（请确认 xdg-desktop-portal 正在运行）: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bus of its own for each case: no name of an earlier stand-in lingers on it.
        qwtest::PrivateBus case_bus;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", case_bus.address().c_str(), 1);
        std::unique_ptr<qwtest::PortalStandIn> case_portal;
        // case_portal lives to the end of the iteration, together with case_bus declared before
        // it.
        if (!c.step.is_null()) case_portal = std::make_unique<qwtest::PortalStandIn>(case_bus, Json{{"screenshot", c.step}});
        auto r = await(capture_screenshot());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->path(), c.path);
            // remove() deletes the captured file; the copy after it restores the screenshot for
            // the next case and for the checks below.
            r->remove();
            EXPECT_FALSE(fs::exists(c.path));
            fs::copy_file(images().english, shot);
        } else {
            ASSERT_FALSE(r);
            // Only the prefix is compared, because the "no portal" case appends the bus's own
            // error text.
            EXPECT_THAT(r.error().display(), StartsWith(c.error));
        }
        // Nothing but the image of a success is ever deleted.
        EXPECT_TRUE(fs::exists(forged));
        EXPECT_TRUE(fs::exists(empty));
        EXPECT_TRUE(fs::exists(shot));
        // The desktop is unset, so spectacle is never started on the portal's way.
        EXPECT_FALSE(fs::exists(bin() / "spectacle-args"));
    }
}

// Any program of the session can own the portal's bus name when no portal runs, and name any
// file in its answer. Whatever is not a fresh image of this user's fails the capture and is
// neither read by tesseract nor deleted.
TEST_F(PortalOcrTest, FilesThatAreNoFreshImageAreNeitherReadNorDeleted) {
    // The foreign file is given to this account, so it must exist where the test runs.
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path dir = pictures.path;
    const fs::path text = dir / "notes.txt";
    qwtest::write_text(text, "first line of the notes\n/etc/hostname\n");
    const fs::path link = dir / "link.png";
    fs::create_symlink(shot, link);
    const fs::path linked = dir / "linked.png";
    fs::copy_file(images().english, linked);
    fs::create_hard_link(linked, dir / "second-name.png");
    const fs::path foreign = dir / "foreign.png";
    fs::copy_file(images().english, foreign);
    ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const fs::path sparse = dir / "sparse.png";
    qwtest::write_text(sparse, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // 2 << 30 is 2147483648 bytes, the size quoted in the reason; resizing writes no data into the
    // added length.
    fs::resize_file(sparse, off_t(2) << 30);
    // Starts like a PNG but is too short for tesseract to tell a format: a list of names to it.
    const fs::path tiny = dir / "tiny.png";
    qwtest::write_text(tiny, "\x89PNG\r\n\x1a\n/x\n");
    const fs::path fifo = dir / "fifo.png";
    // Opening a FIFO for reading waits for a writer, so the case expects it to be refused as not a
    // regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {
        {"not an image", text, kNotAnImage},
        {"symbolic link", link, "是符号链接"},
        {"two hard links", linked, "有 2 个硬链接"},
        {"another user's", foreign, "属于其他用户（uid " + std::to_string(nobody->pw_uid) + "）"},
        {"huge sparse file", sparse, "大小 2147483648 字节，超过上限 268435456 字节"},
        {"too short", tiny, kNotAnImage},
        {"FIFO", fifo, "不是普通文件"},
    };
    show_popup_first();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before{};
        // lstat describes the file itself, not a link's target, for the comparison after the run.
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        qwtest::PrivateBus case_bus;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", case_bus.address().c_str(), 1);
        qwtest::PortalStandIn case_portal(case_bus, Json{{"screenshot", {{"uri", "file://" + c.path.string()}}}});
        size_t lines = popup.lines().size();
        run_ocr();
        ASSERT_TRUE(popup.wait_for_lines(lines + 2));
        // Exactly two new lines per case.
        EXPECT_EQ(popup.lines().size(), lines + 2);
        EXPECT_EQ(messages().back()["fields"]["status_text"],
                  "Screenshot failed: 截图文件未通过检查: " + c.path.string() + ": " + c.reason);
        // Across all messages the first line of the notes never appears, so the text file's
        // content reached neither recognition nor the popup.
        for (const auto& l : popup.lines()) EXPECT_EQ(l.find("first line of the notes"), std::string::npos) << l;
        struct stat after{};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0) << "deleted";
        // Same inode, size and modification time: the file was neither replaced, truncated nor
        // written.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        EXPECT_TRUE(server.requests().empty());
    }
    // The link's target and the second hard-link name both survive.
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_TRUE(fs::exists(dir / "second-name.png"));
}

TEST_F(PortalOcrTest, RequestIsInteractiveModalAndSubscribedBeforeTheCall) {
    portal = std::make_unique<qwtest::PortalStandIn>(bus, Json{{"screenshot", {{"uri", "file://" + encoded(shot)}}}});
    auto r = await(capture_screenshot());
    ASSERT_TRUE(r) << r.error().display();
    auto calls = portal->calls("Screenshot");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["parent_window"], "");
    EXPECT_EQ(calls[0]["options"]["interactive"], true);
    EXPECT_EQ(calls[0]["options"]["modal"], true);
    // The token is a fixed prefix followed by ten letters or digits.
    EXPECT_TRUE(std::regex_match(calls[0]["options"]["handle_token"].get<std::string>(),
                                 std::regex("quillwing[A-Za-z0-9]{10}")));
    // The match rule for the Response on the request path reached the bus before the call.
    const std::string request_path = calls[0]["request_path"];
    bool subscribed = false;
    // Walks the bus records in order and stops at the Screenshot call, so only an AddMatch for the
    // request path sent before that call counts.
    for (const auto& rec : portal->records()) {
        if (rec.value("kind", "") != "bus") continue;
        if (rec.value("member", "") == "AddMatch" &&
            rec.value("rule", "").find("path='" + request_path + "'") != std::string::npos)
            subscribed = true;
        if (rec.value("member", "") == "Screenshot") break;
    }
    EXPECT_TRUE(subscribed) << portal->dump();
}

// With no first show there is no hide message; the three lines are the recognising status, the
// recognised text and the result.
TEST_F(PortalOcrTest, WholeFlowDeletesThePortalsFile) {
    portal = std::make_unique<qwtest::PortalStandIn>(bus, Json{{"screenshot", {{"uri", "file://" + encoded(shot)}}}});
    run_ocr();
    ASSERT_TRUE(popup.wait_for_lines(3));
    auto m = messages();
    EXPECT_EQ(m[0]["fields"]["status_text"], "Screenshot captured, recognizing text…");
    EXPECT_EQ(m[1]["fields"]["source_text"], kEnglishText);
    EXPECT_EQ(m.back()["fields"]["result_text"], "识别的译文");
    // The portal's file is deleted after recognition, as spectacle's is.
    EXPECT_FALSE(fs::exists(shot));
}

// `quillwing ocr` end to end: the daemon runs the action first, with the log lines of each step.
TEST(OcrDaemonTest, OcrActionWordRunsTheWholeFlow) {
    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    // The popup program sits in the same directory as the copied daemon programs.
    qwtest::StandInPopup popup{bin.path};  // beside the daemon's copy
    qwtest::copy_daemon_programs(bin.path);
    write_spectacle(bin.path);
    qwtest::write_text(bin.path / "spectacle-mode", "image");
    fs::copy_file(images().english, bin.path / "spectacle-image");
    qwtest::AnswerServer server{R"({"translatedText":"识别的译文"})"};
    qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\n\n[[providers]]\nname = \"local\"\nkind = \"libre\"\n"
                                         "endpoint = \"" + server.base_url() + "\"\nenabled = true\n");
    auto env = sb.env;
    env.emplace_back("PATH", bin.path.string() + ":/usr/bin:/bin");
    env.emplace_back("XDG_CURRENT_DESKTOP", "KDE");
    env.emplace_back(kTesseractThreads);
    // Started with the word "ocr", the daemon runs the action at once.
    qwtest::LoggedProcess daemon({(bin.path / "quillwing").string(), "ocr"}, env);
    ASSERT_TRUE(popup.wait_for_lines(3, 60s)) << daemon.log();
    EXPECT_EQ(Json::parse(popup.lines().back())["fields"]["result_text"], "识别的译文");
    EXPECT_TRUE(daemon.wait_for_log("INFO quillwing::engine: 开始截图\n")) << daemon.log();
    std::string image = qwtest::read_text(bin.path / "spectacle-args");
    // The path is the text after "-o\n" in the argument record; pop_back drops its trailing
    // newline.
    image = image.substr(image.find("-o\n") + 3);
    image.pop_back();
    EXPECT_TRUE(daemon.wait_for_log("INFO quillwing::engine: 截图完成 path=" + image + "\n")) << daemon.log();
    // chars=20 is the length of kEnglishText.
    EXPECT_TRUE(daemon.wait_for_log("INFO quillwing::engine: OCR 完成 chars=20\n")) << daemon.log();
    EXPECT_FALSE(fs::exists(image));
}

// Each case starts its own daemon, with the blank image ready for spectacle; "GNOME:KDE" still
// selects spectacle. A failed screenshot and a failed recognition are both logged at WARN.
TEST(OcrDaemonTest, FailuresAreLoggedAsWarnings) {
    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    qwtest::StandInPopup popup{bin.path};
    qwtest::copy_daemon_programs(bin.path);
    write_spectacle(bin.path);
    struct Case {
        const char* mode;
        const char* log;
    } cases[] = {
        {"nothing", "WARN quillwing::engine: 截图失败 error=截图已取消（Spectacle 未生成图片）\n"},
        {"image", "WARN quillwing::engine: OCR 失败 error=未识别到文字\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        qwtest::write_text(bin.path / "spectacle-mode", c.mode);
        fs::copy_file(images().blank, bin.path / "spectacle-image", fs::copy_options::overwrite_existing);
        auto env = sb.env;
        env.emplace_back("PATH", bin.path.string() + ":/usr/bin:/bin");
        env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME:KDE");
        env.emplace_back(kTesseractThreads);
        qwtest::LoggedProcess daemon({(bin.path / "quillwing").string(), "ocr"}, env);
        EXPECT_TRUE(daemon.wait_for_log(c.log, 60s)) << daemon.log();
    }
}

// Through the daemon and the portal's way: a file the check refuses stays where it was and
// no tesseract is started for it. The "tesseract" first on PATH records each run before
// handing over to the real one; the image of the last case shows that it does.
TEST(OcrDaemonTest, RefusedFilesAreKeptAndNeverReachTesseract) {
    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    qwtest::StandInPopup popup{bin.path};
    qwtest::copy_daemon_programs(bin.path);
    const fs::path runs = bin.path / "tesseract-runs";
    // This tesseract appends its first argument, the file it was given, to tesseract-runs and then
    // runs the real program with the same arguments.
    qwtest::write_text(bin.path / "tesseract", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + runs.string() +
                                                   "'\nexec /usr/bin/tesseract \"$@\"\n");
    fs::permissions(bin.path / "tesseract", fs::perms::owner_all);
    qwtest::AnswerServer server{R"({"translatedText":"识别的译文"})"};
    qwtest::write_text(sb.config_file(), "target_lang = \"zh-CN\"\n\n[[providers]]\nname = \"local\"\nkind = \"libre\"\n"
                                         "endpoint = \"" + server.base_url() + "\"\nenabled = true\n");
    qwtest::TempDir pictures;
    // 60000 × 60000 pixels declared in under a hundred bytes.
    const fs::path huge = pictures.path / "huge.png";
    // Declares its size in the header and holds only 64 zero bytes after it, so the check has to
    // refuse it from the header alone.
    qwtest::write_text(huge, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\0\0\0\0", 29) +
                                 std::string(64, '\0'));
    const fs::path plan = pictures.path / "plan.txt";
    qwtest::write_text(plan, "P3 is the plan\n/etc/hostname\n");
    const fs::path shot = pictures.path / "shot.png";
    fs::copy_file(images().english, shot);
    // The image case comes last: its tesseract run creates tesseract-runs, which the refused cases
    // need to be absent.
    struct Case {
        const char* name;
        fs::path file;
        std::string reason;  // empty: recognised
    } cases[] = {
        {"PNG declaring 60000 × 60000", huge, "尺寸 60000×60000 像素，超过上限（每边 32767 像素，共 66355200 像素）"},
        {"text starting with P3", plan, kNotAnImage},
        {"an image", shot, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the run so that the content can be compared after the refusal.
        const std::string before = qwtest::read_text(c.file);
        qwtest::PrivateBus bus;
        qwtest::PortalStandIn portal(bus, Json{{"screenshot", {{"uri", "file://" + c.file.string()}}}});
        auto env = sb.env;
        env.emplace_back("PATH", bin.path.string() + ":/usr/bin:/bin");
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        env.emplace_back(kTesseractThreads);
        size_t lines = popup.lines().size();
        qwtest::LoggedProcess daemon({(bin.path / "quillwing").string(), "ocr"}, env);
        if (c.reason.empty()) {
            ASSERT_TRUE(daemon.wait_for_log("INFO quillwing::engine: OCR 完成 chars=20\n", 60s)) << daemon.log();
            EXPECT_TRUE(fs::exists(runs));
            EXPECT_FALSE(fs::exists(c.file));
            // The recognised file was deleted and tesseract ran; the refusal checks below do not
            // apply to it.
            continue;
        }
        ASSERT_TRUE(daemon.wait_for_log("WARN quillwing::engine: 截图失败 ", 60s)) << daemon.log();
        ASSERT_TRUE(popup.wait_for_lines(lines + 1));
        EXPECT_THAT(Json::parse(popup.lines().back())["fields"]["status_text"].get<std::string>(),
                    HasSubstr("截图文件未通过检查: " + c.file.string() + ": " + c.reason));
        EXPECT_EQ(qwtest::read_text(c.file), before);
        EXPECT_FALSE(fs::exists(runs)) << qwtest::read_text(runs);
        EXPECT_TRUE(server.requests().empty());
    }
}

// Headers a hostile program wrote, through the daemon on both ways of capture, twice each:
// every file is refused promptly, no tesseract is started for it, and the daemon still
// answers. The JPEG 2000 file's box length (2^64 - 12 at offset 12) wraps back to its start;
// the TIFF declares its size twice, the decoder going by the first.
TEST(OcrDaemonTest, HostileHeadersAreRefusedPromptlyAndTheDaemonStillAnswers) {
    using namespace std::string_literals;
    qwtest::Sandbox sb;
    qwtest::TempDir bin;
    qwtest::StandInPopup popup{bin.path};
    qwtest::copy_daemon_programs(bin.path);
    write_spectacle(bin.path);
    qwtest::write_text(bin.path / "spectacle-mode", "image");
    const fs::path runs = bin.path / "tesseract-runs";
    // This tesseract records its first argument and exits 1, so any run leaves a trace and ends as
    // a failed recognition in the log.
    qwtest::write_text(bin.path / "tesseract", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + runs.string() + "'\nexit 1\n");
    fs::permissions(bin.path / "tesseract", fs::perms::owner_all);

    // Encodes v little-endian in the given number of bytes: le(8, 4) gives 08 00 00 00, and
    // le(256, 2) gives 00 01.
    auto le = [](std::uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    std::string doubled_tiff = "II*\0"s + le(8, 4) + le(4, 2);
    for (std::uint32_t side : {20000, 100})  // ImageWidth and ImageLength, each a LONG
        doubled_tiff += le(256, 2) + le(4, 2) + le(1, 4) + le(side, 4) + le(257, 2) + le(4, 2) + le(1, 4) + le(side, 4);
    doubled_tiff += le(0, 4) + std::string(64, '\0');
    const std::string wrapping_jp2 =
        "\0\0\0\x0cjP  \r\n\x87\n" "\0\0\0\x01" "free" "\xff\xff\xff\xff\xff\xff\xff\xf4" "\0\0\0\0"s;
    // Guards the length, because embedded zero bytes survive only through the s suffix on the
    // joined literal.
    ASSERT_EQ(wrapping_jp2.size(), 32u);

    qwtest::TempDir pictures;
    struct Case {
        const char* name;
        // Refers to one of the two strings above, both of which outlive the array.
        const std::string& bytes;
        bool spectacle;
    } cases[] = {
        {"JPEG 2000 box length wrapping, portal", wrapping_jp2, false},
        {"JPEG 2000 box length wrapping, spectacle", wrapping_jp2, true},
        {"TIFF declaring its size twice, portal", doubled_tiff, false},
        {"TIFF declaring its size twice, spectacle", doubled_tiff, true},
    };
    // refused matches a refused capture; recognised matches both a finished and a failed
    // recognition, since either means tesseract ran.
    const std::string refused = "WARN quillwing::engine: 截图失败 ";
    const std::string recognised = "quillwing::engine: OCR ";  // done or failed: tesseract ran
    // Every wait is bounded, so that a walk that never ends fails each case in seconds.
    auto wait_until = [](auto done, std::chrono::milliseconds limit) {
        // done() is checked once more after the deadline, so a limit of 0 ms still evaluates the
        // condition once.
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return done();
    };
    // Counts non-overlapping occurrences by stepping past each match.
    auto count = [](const std::string& in, const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = in.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(runs);
        const fs::path file = pictures.path / "shot.png";
        qwtest::write_text(file, c.bytes);
        fs::copy_file(file, bin.path / "spectacle-image", fs::copy_options::overwrite_existing);
        qwtest::PrivateBus bus;
        qwtest::PortalStandIn portal(bus, Json{{"screenshot", {{"uri", "file://" + file.string()}}}});
        auto env = sb.env;
        env.emplace_back("PATH", bin.path.string() + ":/usr/bin:/bin");
        // On spectacle's way the portal still runs, but its bus is not in the daemon's
        // environment, so it receives no call.
        if (c.spectacle) env.emplace_back("XDG_CURRENT_DESKTOP", "KDE");
        else env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        size_t lines = popup.lines().size();
        qwtest::LoggedProcess daemon({(bin.path / "quillwing").string(), "ocr"}, env);
        // The n-th refusal, and no recognition started (which ends the wait at once).
        auto refused_times = [&](size_t n) {
            std::string log = daemon.log();
            return count(log, refused) >= n || count(log, recognised) > 0;
        };
        // refused_times is true at the n-th refusal or at any recognition, so a tesseract run ends
        // the wait at once, and exactly_refused then fails the case.
        auto exactly_refused = [&](size_t n) {
            std::string log = daemon.log();
            return count(log, refused) == n && count(log, recognised) == 0;
        };
        // The first attempt comes from starting the daemon with "ocr".
        bool first = wait_until([&] { return refused_times(1); }, 10s) && exactly_refused(1);
        EXPECT_TRUE(first) << daemon.log();
        // A second attempt: two files that held a runtime thread each left the socket unserved.
        ASSERT_TRUE(daemon.wait_for_log("IPC socket 已就绪")) << daemon.log();
        qwtest::round_trip(sb.socket(), "ocr\n");
        // Only 3 s when the first attempt already failed, so a stuck daemon costs little extra
        // time.
        bool second = wait_until([&] { return refused_times(2); }, first ? 10s : 3s) && exactly_refused(2);
        EXPECT_TRUE(second) << daemon.log();
        // A ping answered after both refusals shows that the socket is still served.
        EXPECT_EQ(qwtest::round_trip(sb.socket(), "{\"cmd\":\"ping\"}\n"),
                  "{\"data\":{\"pong\":true},\"id\":null,\"ok\":true}\n");
        // Each attempt's refusal is shown.
        auto shown = [&] {
            auto all = popup.lines();
            size_t n = 0;
            for (size_t i = lines; i < all.size(); ++i) {
                std::string status = Json::parse(all[i]).value("fields", Json::object()).value("status_text", "");
                if (status.find("截图文件未通过检查: ") != std::string::npos && status.ends_with(": 文件头读不出图片尺寸"))
                    ++n;
            }
            return n;
        };
        // shown counts the messages since this daemon started whose status is a check refusal
        // ending in the reason expected for both files. With a limit of 0 when the second attempt
        // failed, the count is checked once.
        EXPECT_TRUE(wait_until([&] { return shown() == 2; }, second ? 10s : 0s)) << shown() << " shown";
        EXPECT_FALSE(fs::exists(runs)) << qwtest::read_text(runs);
        // Two Screenshot calls on the portal's way, one per attempt, and none on spectacle's.
        EXPECT_EQ(portal.calls("Screenshot").size(), c.spectacle ? 0u : 2u);
    }
}

}  // namespace
