// Logs one line per level through the product's log and prints a marker on stdout, for
// log_test to see where GLib's default writer puts each line.
#include <cstdio>

#include "common/log.h"

int main() {
    tellura::log::debug("probe debug line");
    tellura::log::info("probe info line");
    tellura::log::warning("probe warning line");
    std::fputs("stdout marker\n", stdout);
    return 0;
}
