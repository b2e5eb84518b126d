#include "support/log_capture.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace tellura::testing {

namespace {

std::mutex capture_mutex;
bool capturing = false;                        // guarded by capture_mutex
std::vector<LogLine> captured;                 // guarded by capture_mutex
std::function<void(const LogLine&)> observer;  // guarded by capture_mutex
// Calls of the observer under way on logging threads: it runs outside the lock (it may log
// itself), so a new observer or the capture's end waits for them, since the observer may point
// into the test's stack.
int notifying = 0;  // guarded by capture_mutex
std::condition_variable notified;

// Drops the observer and waits until no call of it is under way (never from inside one).
void retire_observer(std::unique_lock<std::mutex>& lock) {
    observer = nullptr;
    notified.wait(lock, [] { return notifying == 0; });
}

std::string field_text(const GLogField& field) {
    if (field.value == nullptr) return {};
    if (field.length < 0) return static_cast<const char*>(field.value);
    return {static_cast<const char*>(field.value), static_cast<std::size_t>(field.length)};
}

GLogWriterOutput collect(GLogLevelFlags level, const GLogField* fields, gsize count,
                         gpointer user_data) {
    LogLine line;
    if (level & G_LOG_LEVEL_DEBUG) line.level = log::Level::debug;
    if (level & G_LOG_LEVEL_INFO) line.level = log::Level::info;
    if (level & G_LOG_LEVEL_WARNING) line.level = log::Level::warning;
    for (gsize i = 0; i < count; ++i) {
        const std::string value = field_text(fields[i]);
        const std::string_view key = fields[i].key;
        if (key == "GLIB_DOMAIN") line.domain = value;
        if (key == "MESSAGE") line.message = value;
        line.fields.append(key).append("=").append(value).append("\n");
    }
    std::function<void(const LogLine&)> notify;
    {
        std::lock_guard lock(capture_mutex);
        if (!capturing) return g_log_writer_default(level, fields, count, user_data);
        captured.push_back(line);
        notify = observer;
        if (notify) ++notifying;
    }
    if (!notify) return G_LOG_WRITER_HANDLED;
    notify(line);
    notify = nullptr;  // what the observer holds goes before the capture may end
    {
        std::lock_guard lock(capture_mutex);
        --notifying;
    }
    notified.notify_all();
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

LogCapture::LogCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] { g_log_set_writer_func(collect, nullptr, nullptr); });
    std::lock_guard lock(capture_mutex);
    if (capturing) throw std::logic_error("a LogCapture is already collecting");
    capturing = true;
    captured.clear();
}

LogCapture::~LogCapture() {
    std::unique_lock lock(capture_mutex);
    capturing = false;
    captured.clear();
    retire_observer(lock);
}

void LogCapture::observe(std::function<void(const LogLine&)> f) {
    std::unique_lock lock(capture_mutex);
    retire_observer(lock);
    observer = std::move(f);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(capture_mutex);
    return captured;
}

std::vector<LogLine> LogCapture::product_lines() const {
    std::vector<LogLine> product;
    for (LogLine& line : lines()) {
        if (line.domain == "Tellura") product.push_back(std::move(line));
    }
    return product;
}

std::optional<LogLine> LogCapture::find(std::string_view needle) const {
    for (LogLine& line : product_lines()) {
        if (line.message.find(needle) != std::string::npos) return std::move(line);
    }
    return std::nullopt;
}

std::string LogCapture::everything() const {
    std::string text;
    for (const LogLine& line : lines()) text += line.fields;
    return text;
}

}  // namespace tellura::testing
