/*
 * Turns the program's arguments into a CommandLine and builds the texts for version and help.
 * Nothing is printed here; the caller acts on the returned action.
 */
#include "main/command_line.h"

#include "main/build_settings.h"

namespace tellura {

// Flags read before the deciding argument are kept: "--verbose --version" prints the version with
// verbose set, while in "--version --bogus" the second argument is never looked at. With no
// arguments the defaults stand and the action is run.
CommandLine parse_command_line(std::span<const std::string_view> args) {
    CommandLine line;
    for (const std::string_view arg : args) {
        if (arg == "--version") {
            line.action = CommandLineAction::print_version;
            return line;
        }
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLineAction::print_help;
            return line;
        }
        if (arg == "--verbose") {
            line.verbose = true;
            continue;
        }
        line.action = CommandLineAction::refuse;
        // Only the first character picks the wording, so "-" and "--verbose=1" are unknown
        // options, and an empty argument is an unexpected one.
        line.error = arg.starts_with('-') ? "unknown option '" + std::string(arg) + "'"
                                          : "unexpected argument '" + std::string(arg) + "'";
        return line;
    }
    return line;
}

std::string version_text() { return std::string("tellura ") + build::version + '\n'; }

std::string help_text() {
    return std::string("Usage: tellura [--verbose]\n"
                       "Opens the Tellura window, through which an Orvane support technician can\n"
                       "see this screen once you allow it.\n"
                       "\n"
                       "  --verbose   write the session's steps and the causes of failures to\n"
                       "              standard error (the same as G_MESSAGES_DEBUG=Tellura)\n"
                       "  --version   print the version and exit\n"
                       "  -h, --help  print this help and exit\n"
                       "\n"
                       "Support server: ") +
           build::default_base_url + '\n';
}

}  // namespace tellura
