// The application as `tellura` runs it, but with the support server and its CA given on the
// command line instead of fixed at build time, so that tests can point it at a local server.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "main/application.h"
#include "main/settings.h"

int main(int argc, char** argv) {
    tellura::Settings settings = tellura::Settings::built_in();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--server") {
            settings.default_base_url = argv[i + 1];
        } else if (option == "--ca-file") {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::ostringstream pem;
            pem << in.rdbuf();
            if (!in.is_open()) {
                std::cerr << "app_under_test: cannot read " << argv[i + 1] << '\n';
                return 2;
            }
            settings.extra_ca_pem = pem.str();
        } else {
            std::cerr << "usage: app_under_test [--server URL] [--ca-file PEM]\n";
            return 2;
        }
    }
    return tellura::run_application(settings);
}
