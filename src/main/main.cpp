// tellura: the application, with the settings it was built with.
#include <iostream>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "main/application.h"
#include "main/build_settings.h"
#include "main/command_line.h"
#include "main/settings.h"

int main(int argc, char** argv) {
    // Everything here happens before GTK starts, so it works without a display.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const tellura::CommandLine line = tellura::parse_command_line(args);
    switch (line.action) {
    case tellura::CommandLineAction::print_version:
        std::cout << tellura::version_text() << std::flush;
        return std::cout ? 0 : 1;
    case tellura::CommandLineAction::print_help:
        std::cout << tellura::help_text() << std::flush;
        return std::cout ? 0 : 1;
    case tellura::CommandLineAction::refuse:
        std::cerr << "tellura: " << line.error << "\nTry 'tellura --help'.\n";
        return tellura::usage_error_status;
    case tellura::CommandLineAction::run: break;
    }
    // Before any thread starts: the variable is read by every later log line.
    if (line.verbose) tellura::log::show_debug_lines();
    tellura::log::debug("Tellura ", tellura::build::version, " starting; support server ",
                        tellura::build::default_base_url);
    return tellura::run_application(tellura::Settings::built_in());
}
