// A sleep for frame pacing that ends within a fraction of a millisecond of its deadline.
#pragma once

#include <chrono>

namespace tellura {

// Blocks the calling thread until `deadline`: an ordinary sleep for all but the last quarter
// millisecond (where timer slack and wake-up latency land), then a yielding wait of at most that.
void sleep_until_precisely(std::chrono::steady_clock::time_point deadline);

}  // namespace tellura
