// window_bench: how fast the application's window shows the page, and how much memory it takes.
//
// Each round starts a fresh Xvfb and the real `tellura` executable (with an empty HOME), and
// measures from the start of the process to
//   - the window being mapped, and
//   - the first picture of the window that shows the rendered page (background, card and code
//     box in place), learnt from X damage events;
// then reads the resident memory of the process and of its web-engine children
// (/proc/<pid>/status VmRSS, and the proportional set size from smaps_rollup, which counts
// shared libraries once). Prints each round and the medians.
//
// Usage: window_bench [rounds]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/child_process.h"
#include "shell/x_window_probe.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using tellura::testing::Picture;

bool page_rendered(const Picture& p) {
    return p.at(4, 4) == 0xfff7f7 && p.first_row_with_run(0xffffff, 380) &&
           p.first_row_with_run(0xfff0f1, 300);
}

// A field of /proc/<pid>/<file> in kB ("VmRSS:", "Pss:"), or 0.
long proc_kb(int pid, const char* file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return 0;
}

// `pid` and every process below it.
std::vector<int> process_tree(int pid) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<int> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (int child : children[tree[i]]) tree.push_back(child);
    }
    return tree;
}

struct Round {
    double map_ms = 0;
    double paint_ms = 0;
    double main_rss_mb = 0;
    double tree_rss_mb = 0;
    double tree_pss_mb = 0;
    int processes = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        tellura::testing::Xvfb xvfb(1024, 768);
        tellura::testing::TempDir home;
        tellura::testing::XWindowProbe probe(xvfb.display());
        const auto deadline = Clock::now() + std::chrono::seconds(60);

        const auto start = Clock::now();
        tellura::testing::ChildProcess app({TELLURA_BIN},
                                           {{"DISPLAY", xvfb.display()},
                                            {"HOME", home.path().string()},
                                            {"PATH", "/usr/bin:/bin"}},
                                           (home.path() / "stderr").string());
        if (!probe.wait_for_window("Tellura by Orvane", deadline)) {
            std::cerr << "window_bench: no window\n";
            return 1;
        }
        const auto mapped = Clock::now();
        if (!probe.wait_for_picture(page_rendered, deadline)) {
            std::cerr << "window_bench: the page never rendered\n";
            return 1;
        }
        const auto painted = Clock::now();

        Round round;
        round.map_ms = std::chrono::duration<double, std::milli>(mapped - start).count();
        round.paint_ms = std::chrono::duration<double, std::milli>(painted - start).count();
        round.main_rss_mb = proc_kb(app.pid(), "status", "VmRSS:") / 1024.0;
        for (int pid : process_tree(app.pid())) {
            round.tree_rss_mb += proc_kb(pid, "status", "VmRSS:") / 1024.0;
            round.tree_pss_mb += proc_kb(pid, "smaps_rollup", "Pss:") / 1024.0;
            ++round.processes;
        }
        std::printf("round %d: mapped %.0f ms, first paint %.0f ms, RSS main %.1f MB, "
                    "RSS all %d processes %.1f MB, PSS all %.1f MB\n",
                    r + 1, round.map_ms, round.paint_ms, round.main_rss_mb, round.processes,
                    round.tree_rss_mb, round.tree_pss_mb);
        results.push_back(round);
        probe.request_close();
        app.wait_exit(deadline);
    }
    auto pick = [&](double Round::*field) {
        std::vector<double> v;
        for (const Round& r : results) v.push_back(r.*field);
        return median(v);
    };
    std::printf("median of %d: mapped %.0f ms, first paint %.0f ms, RSS main %.1f MB, "
                "RSS all %.1f MB, PSS all %.1f MB\n",
                rounds, pick(&Round::map_ms), pick(&Round::paint_ms), pick(&Round::main_rss_mb),
                pick(&Round::tree_rss_mb), pick(&Round::tree_pss_mb));
    return 0;
}
