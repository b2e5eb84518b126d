// Collects the process's GLib log lines (every domain, debug included) while an instance lives,
// for tests that check what the product logs. One instance at a time; any thread may log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace tellura::testing {

struct LogLine {
    std::optional<log::Level> level;  // absent for GLib's other levels (error, critical...)
    std::string domain;               // GLIB_DOMAIN, empty when absent
    std::string message;              // MESSAGE
    std::string fields;               // every field as NAME=value, one per line
};

class LogCapture {
public:
    // Installs the process's writer on first use (GLib allows one per process); lines logged
    // while no capture lives go to GLib's default writer.
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines of the domain "Tellura" only.
    std::vector<LogLine> product_lines() const;
    // The first product line whose message contains `needle`, if any.
    std::optional<LogLine> find(std::string_view needle) const;
    // Every field of every line, of all domains: what a reader of the journal could see.
    std::string everything() const;
    // Also hands each line, as it is logged, to `observer` on the logging thread (after it has
    // been collected). Set it before anything logs; cleared with the capture. A new observer and
    // the capture's end wait for calls of the old one under way, so neither is for an observer.
    void observe(std::function<void(const LogLine&)> observer);
};

}  // namespace tellura::testing
