// The program's command line. It is read before the window (and GTK) starts, so `--version` and
// `--help` work without a display.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tellura {

enum class CommandLineAction : unsigned char { run = 1, print_version, print_help, refuse };

struct CommandLine {
    CommandLineAction action = CommandLineAction::run;
    bool verbose = false;  // --verbose: the log's debug lines go to stderr (or the journal)
    std::string error;     // why the line was refused (action refuse), for stderr
};

// Reads the arguments after the program name, in order: the first --version, --help or unknown
// argument decides the action, as in the GNU tools.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The texts printed for --version and --help, each ending in a newline.
std::string version_text();
std::string help_text();

// Exit status of a refused command line (as GNU tools use it).
inline constexpr int usage_error_status = 2;

}  // namespace tellura
