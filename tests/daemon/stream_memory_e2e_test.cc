// The daemon gives back the memory of streams that have left: 32 players in several formats and
// rates (so that resamplers run) make the daemon grow by far more than the slack below; once they
// have all been killed and their streams freed, its resident size must come back to within the
// slack of what it was idle. Before the daemon did so it stayed near its peak (about 130 MB above
// idle: the pool's slots and the allocator's freed small blocks).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "live_daemon.h"

namespace {

using tu_daemon_e2e::HANG_GUARD_MS;
using tu_daemon_e2e::live_daemon;
using tu_daemon_e2e::peer_command;
using tu_daemon_e2e::process;
using tu_daemon_e2e::rss_kib;
using tu_daemon_e2e::tool;

constexpr int PLAYERS = 32;
// What the daemon may keep above its idle size after the streams have gone: allocator and
// library state that stays once used, and a few pages of the log.
constexpr long RSS_SLACK_KIB = 16 * 1024;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
#define TU_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator keeps freed memory"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TU_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator keeps freed memory"
#endif
#endif
#ifndef TU_SKIP_UNDER_SANITIZER
#define TU_SKIP_UNDER_SANITIZER() \
    do {                          \
    } while (0)
#endif

TEST(StreamMemory, ResidentSizeReturnsNearIdleAfterThePlayersLeave) {
    TU_SKIP_UNDER_SANITIZER();
    live_daemon d({});
    ASSERT_TRUE(d.ready()) << d.log();
    const long idle = rss_kib(d.pid());
    ASSERT_GT(idle, 0);

    const char *formats[] = {"s16le", "float32le", "s32le", "u8", "s24le", "s16be"};
    const char *rates[] = {"44100", "48000", "22050", "96000", "32000", "11025", "88200", "8000"};
    {
        std::vector<std::unique_ptr<process>> players;
        for (int i = 0; i < PLAYERS; i++)
            players.push_back(std::make_unique<process>(
                d.sb(), peer_command{{tool("tucat"), "--raw", std::string("--format=") + formats[i % 6],
                                      std::string("--rate=") + rates[(i / 2) % 8],
                                      "--channels=" + std::to_string(1 + i % 2), "-d", "null", "/dev/zero"}}));
        ASSERT_TRUE(d.wait_log("Created input " + std::to_string(PLAYERS - 1) + " ")) << d.log();

        // Without a daemon that has grown well beyond the slack, the check below proves nothing.
        long busy = rss_kib(d.pid());
        for (int i = 0; i < HANG_GUARD_MS / 20 && busy < idle + 4 * RSS_SLACK_KIB; i++) {
            usleep(20000);
            busy = rss_kib(d.pid());
        }
        ASSERT_GE(busy, idle + 4 * RSS_SLACK_KIB) << "idle " << idle << " KiB";
        // The players are killed here, as they go out of scope.
    }

    for (int i = 0; i < HANG_GUARD_MS / 20 && count(d.log(), "Freeing input ") < PLAYERS; i++)
        usleep(20000);
    ASSERT_EQ(count(d.log(), "Freeing input "), (size_t) PLAYERS) << d.log();

    long after = rss_kib(d.pid());
    for (int i = 0; i < HANG_GUARD_MS / 20 && after > idle + RSS_SLACK_KIB; i++) {
        usleep(20000);
        after = rss_kib(d.pid());
    }
    EXPECT_LE(after, idle + RSS_SLACK_KIB) << "idle " << idle << " KiB";
    EXPECT_TRUE(d.local_client_plays());
}

} // namespace
