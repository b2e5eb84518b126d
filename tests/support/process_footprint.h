// What a process holds at one moment: its threads and open descriptors, for tests that check
// that something torn down left nothing behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tellura::testing {

// The process's threads by id, with their names, and its open descriptors.
struct Footprint {
    std::map<std::string, std::string> own;  // every thread but the media framework's
    std::size_t media = 0;                   // GLib's worker pool and GStreamer's named threads
    bool ice_thread = false;                 // an ICE agent's thread is among them
    std::size_t descriptors = 0;

    // Nothing more than `before` has: the same threads of our own, no more of the others.
    bool within(const Footprint& before) const {
        return own == before.own && media <= before.media && descriptors <= before.descriptors;
    }
};

// GLib names its pool workers "pool" or "pool-<program>"; a GStreamer task renames the worker
// that runs it after its pad ("queue0:src"), a name the worker keeps once idle again, and the
// ICE agent names its thread after its element ("peer:ice").
inline Footprint footprint() {
    Footprint f;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("pool", 0) == 0 || name.find(':') != std::string::npos) {
            ++f.media;
            f.ice_thread = f.ice_thread || name.ends_with(":ice");
        } else {
            f.own.emplace(e.path().filename().string(), name);
        }
    }
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++f.descriptors;
    }
    return f;
}

// The footprint once `settled` holds of it, read again every 10 ms for at most 10 s: nothing
// announces the ends it waits for.
template <class Settled>
Footprint footprint_once(Settled settled) {
    Footprint now = footprint();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !settled(now) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = footprint();
    }
    return now;
}

}  // namespace tellura::testing
