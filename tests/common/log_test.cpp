/*
 * Tests the log from its formatting to its output. Most tests install a LogCapture, write one line
 * and compare what was captured. The default-writer test instead runs the separate probe program,
 * since it needs GLib's real writer, a controlled environment and both output streams. The last
 * test changes G_MESSAGES_DEBUG in this process and puts the earlier value back at its end.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using tellura::testing::LogCapture;
using tellura::testing::LogLine;
namespace log = tellura::log;

// The reference points into `lines`, so callers copy the line or use it within the same
// expression.
const LogLine& only_line(const std::vector<LogLine>& lines) {
    // Throws because ASSERT_ macros work only in functions returning void; it also keeps front()
    // from being called on an empty vector.
    if (lines.size() != 1)
        throw std::runtime_error("expected one line, got " + std::to_string(lines.size()));
    return lines.front();
}

TEST(Log, EachLevelReachesGLibInTheProductDomainWithItsPriority) {
    struct Case {
        log::Level level;
        const char* priority;
    };
    // The numbers are syslog severities, where a lower one is more serious. The newline in each
    // pattern ties the match to the whole value.
    for (const Case& c :
         {Case{log::Level::debug, "PRIORITY=7\n"}, Case{log::Level::info, "PRIORITY=6\n"},
          Case{log::Level::warning, "PRIORITY=4\n"}}) {
        SCOPED_TRACE(c.priority);
        // A new capture for each case, so that only_line() sees just that case's line.
        LogCapture capture;
        log::write(c.level, "a line");
        const LogLine line = only_line(capture.lines());
        EXPECT_EQ(line.domain, "Tellura");
        EXPECT_EQ(line.message, "a line");
        EXPECT_EQ(line.level, c.level);
        EXPECT_NE(line.fields.find(c.priority), std::string::npos) << line.fields;
    }
}

TEST(Log, JoinsStringsCharactersIntegersAndBooleans) {
    LogCapture capture;
    const std::string path = "/v1/session";
    const char* absent = nullptr;
    // Each argument keeps its type's own form: ' ' stays a character instead of becoming 32, true
    // is spelled out, and a null C string becomes "(null)".
    log::debug("HTTP ", 503, " from ", path, ' ', true, ' ', -7LL, ' ', 42u, ' ', absent);
    EXPECT_EQ(only_line(capture.lines()).message, "HTTP 503 from /v1/session true -7 42 (null)");
}

TEST(Log, TextFromOutsideCannotForgeLinesOrDriveATerminal) {
    using namespace std::string_literals;
    // `input` is a std::string so that it can hold a NUL; that case needs the s suffix, as a plain
    // literal would end at the NUL.
    struct Case {
        const char* name;
        std::string input;
        std::string logged;
    };
    // Each rejected byte becomes a backslash, an x and two lower-case hex digits, so a three-byte
    // character such as U+202E gives three escapes. The "kept" cases sit just outside the escaped
    // ranges, for example U+200D and U+2010 around the direction marks U+200E and U+200F, and
    // catch a range that is one too wide. When adding cases, note that a \x escape takes in all
    // hex digits after it, so the next character must not be one.
    const Case cases[] = {
        {"newline", "first\nTellura-WARNING: forged", "first\\x0aTellura-WARNING: forged"},
        {"carriage return", "a\rb", "a\\x0db"},
        {"terminal escape", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"delete", "a\x7f", "a\\x7f"},
        {"NUL inside", "a\0b"s, "a\\x00b"},
        {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"stray continuation byte", "a\x80z", "a\\x80z"},
        {"truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
        {"overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
        {"UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        // C1 controls: U+0085 ends a line for some readers, U+009B starts a terminal sequence.
        {"C1 next line", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"C1 control sequence introducer", "\xc2\x9bK", "\\xc2\\x9bK"},
        {"first and last C1 controls", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"no-break space after the C1 block kept", "a\xc2\xa0z", "a\xc2\xa0z"},
        // Bidirectional controls reorder how the rest of the line reads.
        {"right-to-left override", "invoice\xe2\x80\xaegpj.exe", "invoice\\xe2\\x80\\xaegpj.exe"},
        {"embeddings, overrides and their end", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"isolates", "\xe2\x81\xa6w\xe2\x81\xa7x\xe2\x81\xa8y\xe2\x81\xa9z",
         "\\xe2\\x81\\xa6w\\xe2\\x81\\xa7x\\xe2\\x81\\xa8y\\xe2\\x81\\xa9z"},
        {"direction marks", "\xe2\x80\x8ex\xe2\x80\x8fy\xd8\x9cz",
         "\\xe2\\x80\\x8ex\\xe2\\x80\\x8fy\\xd8\\x9cz"},
        {"neighbours of the bidirectional controls kept",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
         "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        log::debug(c.input);
        EXPECT_EQ(only_line(capture.lines()).message, c.logged);
    }
}

TEST(Log, ALongLineIsCutAtAWholeCharacter) {
    LogCapture capture;
    // One byte short of the limit, so the two-byte character that follows straddles it.
    std::string text(log::max_message_bytes - 1, 'a');
    text += "\xc3\xa9\xc3\xa9 and more";
    log::debug(text);
    const std::string message = only_line(capture.lines()).message;
    // The straddling character is dropped whole, not split. The marker comes on top of the limit:
    // max_message_bytes - 1 bytes of text plus 6 for " [cut]".
    EXPECT_EQ(message, std::string(log::max_message_bytes - 1, 'a') + " [cut]");
}

// GLib's default writer, as the product runs: debug lines only with G_MESSAGES_DEBUG naming the
// domain, and every line on stderr so that stdout (tellura-invoke's answers) stays clean.
TEST(Log, DefaultWriterShowsDebugLinesOnlyWhenAskedAndNeverOnStdout) {
    struct Case {
        const char* messages_debug;  // nullptr: unset
        bool debug_shown;
    };
    const tellura::testing::TempDir dir;
    for (const Case& c :
         {Case{nullptr, false}, Case{"Tellura", true}, Case{"all", true}, Case{"Gtk", false}}) {
        SCOPED_TRACE(c.messages_debug ? c.messages_debug : "unset");
        const auto out = dir.path() / "out";
        const auto err = dir.path() / "err";
        // Clears any inherited value first, so that only the case's own setting, added next,
        // reaches the probe.
        std::string command = "env -u JOURNAL_STREAM -u G_MESSAGES_DEBUG ";
        if (c.messages_debug) command += "G_MESSAGES_DEBUG=" + std::string(c.messages_debug) + " ";
        // LOG_PROBE must be a string literal, as it is joined to its neighbours at compile time.
        // The single quotes allow spaces in the paths, but not a single quote. Each run truncates
        // both files, so no output carries over between cases.
        command += "'" LOG_PROBE "' >'" + out.string() + "' 2>'" + err.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        EXPECT_EQ(tellura::testing::read_text(out), "stdout marker\n");
        const std::string errors = tellura::testing::read_text(err);
        // Compares two booleans, so the line must be present when expected and missing when not.
        EXPECT_EQ(errors.find("probe debug line") != std::string::npos, c.debug_shown) << errors;
        // GLib's default writer hides info lines under the same rule as debug lines.
        EXPECT_EQ(errors.find("probe info line") != std::string::npos, c.debug_shown) << errors;
        EXPECT_NE(errors.find("Tellura-WARNING"), std::string::npos) << errors;
        EXPECT_NE(errors.find("probe warning line"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
    }
}

TEST(Log, ShowDebugLinesAddsTheDomainToWhatGLibIsAskedToShow) {
    struct Case {
        const char* before;  // nullptr: unset
        const char* after;
    };
    const char* const saved = std::getenv("G_MESSAGES_DEBUG");
    // Copied because the setenv calls below may invalidate the text that getenv returned;
    // afterwards `saved` serves only to tell set from unset.
    const std::string saved_value = saved != nullptr ? saved : "";
    // The domain is matched as a whole word: "TelluraX Tell" contains its letters but still gets
    // it appended, while "Gtk Tellura" and "all" stay as they are. An empty value gains no leading
    // space.
    for (const Case& c :
         {Case{nullptr, "Tellura"}, Case{"", "Tellura"}, Case{"GLib-GIO", "GLib-GIO Tellura"},
          Case{"Tellura", "Tellura"}, Case{"Gtk Tellura", "Gtk Tellura"}, Case{"all", "all"},
          Case{"TelluraX Tell", "TelluraX Tell Tellura"}}) {
        SCOPED_TRACE(c.before != nullptr ? c.before : "unset");
        if (c.before != nullptr) {
            ::setenv("G_MESSAGES_DEBUG", c.before, 1);
        } else {
            ::unsetenv("G_MESSAGES_DEBUG");
        }
        log::show_debug_lines();
        const char* const now = std::getenv("G_MESSAGES_DEBUG");
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.after);
    }
    // Unset and empty are restored as different states, so later tests in this process find the
    // environment as it was.
    if (saved != nullptr) {
        ::setenv("G_MESSAGES_DEBUG", saved_value.c_str(), 1);
    } else {
        ::unsetenv("G_MESSAGES_DEBUG");
    }
}

}  // namespace
