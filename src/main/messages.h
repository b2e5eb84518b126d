// Customer-facing sentences shared by several commands.
#pragma once

namespace tellura::messages {

inline constexpr const char* application_state_unavailable = "Application state is unavailable.";
inline constexpr const char* start_first = "Start Tellura Assist first.";
// The error code of this name reports a broken stream lock; native_stream_not_running means the
// lock worked but no stream was stored.
inline constexpr const char* native_stream_unavailable = "Native screen stream is unavailable.";
inline constexpr const char* native_stream_not_running = "Native screen stream is not running.";
// The error code of this name also covers a stream start overtaken by a stop or withdrawal, so the
// customer may have allowed once already.
inline constexpr const char* allow_first = "Allow the technician's request in Tellura first.";

}  // namespace tellura::messages
