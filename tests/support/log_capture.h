// Collects the process's GLib log lines (every domain, debug included) while an instance lives,
// for tests that check what the product logs. One instance at a time; any thread may log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tellura::testing {

struct LogLine {
    int level = 0;        // GLogLevelFlags bits of the line
    std::string domain;   // GLIB_DOMAIN, empty when absent
    std::string message;  // MESSAGE
    std::string fields;   // every field as NAME=value, one per line, MESSAGE included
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
    // Whether any product line's message contains `needle`.
    bool logged(std::string_view needle) const;
};

}  // namespace tellura::testing
