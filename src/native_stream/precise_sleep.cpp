#include "native_stream/precise_sleep.h"

#include <thread>

namespace tellura {

void sleep_until_precisely(std::chrono::steady_clock::time_point deadline) {
    // An ordinary sleep here wakes about 0.1 ms late, now and then more under load.
    constexpr auto final_wait = std::chrono::microseconds(250);
    std::this_thread::sleep_until(deadline - final_wait);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace tellura
