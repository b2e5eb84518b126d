// The command line: the options on their own, and the real program started with them and no
// display, as on a machine where only the terminal is reachable.
#include "main/command_line.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/build_settings.h"
#include "support/temp_dir.h"

namespace tellura {
namespace {

TEST(CommandLine, ReadsTheOptionsInOrder) {
    struct Case {
        std::vector<std::string_view> args;
        CommandLineAction action;
        bool verbose;
        std::string error;
    };
    // The first argument that settles the action ends the reading: "--help --bogus" prints help,
    // while "--bogus --help" is refused. A --verbose seen before that point is kept. Options must
    // match whole, so "--verbose=1" is unknown, and an empty argument counts as a stray argument,
    // not an option.
    const std::vector<Case> cases = {
        {{}, CommandLineAction::run, false, ""},
        {{"--verbose"}, CommandLineAction::run, true, ""},
        {{"--version"}, CommandLineAction::print_version, false, ""},
        {{"--help"}, CommandLineAction::print_help, false, ""},
        {{"-h"}, CommandLineAction::print_help, false, ""},
        {{"--verbose", "--version"}, CommandLineAction::print_version, true, ""},
        {{"--help", "--bogus"}, CommandLineAction::print_help, false, ""},
        {{"--bogus", "--help"}, CommandLineAction::refuse, false, "unknown option '--bogus'"},
        {{"--verbose=1"}, CommandLineAction::refuse, false, "unknown option '--verbose=1'"},
        {{"-v"}, CommandLineAction::refuse, false, "unknown option '-v'"},
        {{"https://elsewhere.example"},
         CommandLineAction::refuse,
         false,
         "unexpected argument 'https://elsewhere.example'"},
        {{""}, CommandLineAction::refuse, false, "unexpected argument ''"},
    };
    for (const Case& c : cases) {
        std::string trace;
        // The brackets make an empty argument visible: {""} traces as "[]", while no arguments
        // trace as nothing.
        for (const auto arg : c.args) trace += "[" + std::string(arg) + "]";
        SCOPED_TRACE(trace);
        const CommandLine line = parse_command_line(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.verbose, c.verbose);
        EXPECT_EQ(line.error, c.error);
    }
}

struct Outcome {
    // Stays outside the 0 to 255 of real exit statuses, so -1 can't be mistaken for one.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program without a display, a journal or a debug setting inherited from the caller.
Outcome run_tellura(const std::string& args) {
    // Serves as HOME for the run and holds both capture files, so it has to live until they have
    // been read back below.
    const testing::TempDir dir;
    const auto out = dir.path() / "out";
    const auto err = dir.path() / "err";
    // The paths are in single quotes, but args goes in unquoted so that the shell splits it into
    // options. Pass plain literals without shell characters.
    const std::string command =
        "env -u DISPLAY -u WAYLAND_DISPLAY -u JOURNAL_STREAM -u G_MESSAGES_DEBUG HOME='" +
        dir.path().string() + "' '" TELLURA_PROGRAM "' " + args + " >'" + out.string() + "' 2>'" +
        err.string() + "' </dev/null";
    const int raw = std::system(command.c_str());
    Outcome run;
    // system() returns a wait status, not an exit code, and WEXITSTATUS has a meaning only after
    // WIFEXITED says the shell exited normally.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = testing::read_text(out);
    run.err = testing::read_text(err);
    return run;
}

TEST(CommandLine, VersionAndHelpPrintWithoutADisplay) {
    const Outcome version = run_tellura("--version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, std::string("tellura ") + build::version + "\n");
    EXPECT_EQ(version.err, "");

    const Outcome help = run_tellura("--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("Usage: tellura [--verbose]\n")) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
}

TEST(CommandLine, AnUnknownOptionIsRefusedBeforeAnythingStarts) {
    const Outcome run = run_tellura("--no-such-option");
    EXPECT_EQ(run.status, usage_error_status);
    EXPECT_EQ(run.out, "");
    // The whole of stderr is compared, so a single log line from start-up ahead of the refusal
    // would fail this.
    EXPECT_EQ(run.err, "tellura: unknown option '--no-such-option'\nTry 'tellura --help'.\n");
}

TEST(CommandLine, VerboseShowsTheDebugLinesOnStderr) {
    // Without a display the start fails after the first step is logged.
    const Outcome quiet = run_tellura("");
    // The failed start is the expected outcome here, and its error is shown even without
    // --verbose; just the debug lines must be missing.
    EXPECT_EQ(quiet.status, 101) << quiet.err;
    EXPECT_EQ(quiet.err.find("Tellura-DEBUG"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("error while running Tellura Assist: cannot open display"),
              std::string::npos)
        << quiet.err;

    // The same failing start with one option added, so a difference in stderr comes from
    // --verbose. Stdout stays empty because the debug lines go to stderr.
    const Outcome verbose = run_tellura("--verbose");
    EXPECT_EQ(verbose.status, 101) << verbose.err;
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find("Tellura-DEBUG"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(std::string("Tellura ") + build::version + " starting"),
              std::string::npos)
        << verbose.err;
}

}  // namespace
}  // namespace tellura
