// Formatted signal names are per thread: one thread's next name neither frees nor changes the
// name another thread still holds, and a thread's last name goes away with the thread (the leak
// checker of the sanitizer build sees it otherwise).

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/signals.h"

namespace {

TEST(SignalNamesThreads, EachThreadKeepsItsOwnName) {
    constexpr int n_threads = 4;
    constexpr int rounds = 2000;
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; i++) {
                int sig = 100 + t * rounds + i;
                const char *mine = tu_sig2str(sig);
                std::string expected = "SIG" + std::to_string(sig);
                // A constant name in between does not disturb the formatted one.
                if (std::string(tu_sig2str(SIGHUP)) != "SIGHUP")
                    failures++;
                std::this_thread::yield();
                if (expected != mine)
                    failures++;
            }
        });
    for (auto &th : threads)
        th.join();

    EXPECT_EQ(failures.load(), 0);
}

} // namespace
