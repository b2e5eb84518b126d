// Logs one line per level through the product's log and prints a marker on stdout, for
// log_test to see where GLib's default writer puts each line. The first line comes from a
// GLib thread, as a stream's first line may in the product.
#include <cstdio>

#include <glib.h>

#include "common/log.h"

int main() {
    GThread* thread = g_thread_new(
        "probe",
        [](gpointer) -> gpointer {
            tellura::log::debug("probe debug line");
            return nullptr;
        },
        nullptr);
    g_thread_join(thread);
    tellura::log::info("probe info line");
    tellura::log::warning("probe warning line");
    std::fputs("stdout marker\n", stdout);
    return 0;
}
