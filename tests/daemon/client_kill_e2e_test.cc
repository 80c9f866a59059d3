// Clients of a running daemon killed outright at random moments: players, recorders and
// listings, a few alive at a time, each killed with SIGKILL after a random time (from a fixed
// seed) that falls before, during or after its connection, its stream's creation and its
// playback. Afterwards the daemon has no client, stream or descriptor more than before, and no
// shared-memory segment of a killed client is left in /dev/shm once the next client has started,
// while the daemon's own segment stays.
//
// Every wait is bounded only against a hang.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_daemon.h"

namespace {

using tu_daemon_e2e::fd_count;
using tu_daemon_e2e::live_daemon;
using tu_daemon_e2e::local_tone;
using tu_daemon_e2e::peer_command;
using tu_daemon_e2e::process;
using tu_daemon_e2e::tool;

// A WAV file of raw stereo S16LE at 44100 Hz.
std::string wav_of(const std::string &pcm) {
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; i++)
            s += (char) (v >> (8 * i));
        return s;
    };
    const uint32_t n = (uint32_t) pcm.size();
    return "RIFF" + le(36 + n, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
           le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(n, 4) + pcm;
}

// The owners' process ids of the named shared-memory segments in /dev/shm, as their trailers
// (the last 40 bytes: a marker word, then the id) give them.
std::multiset<pid_t> segment_owners() {
    std::multiset<pid_t> r;
    DIR *d = opendir("/dev/shm");
    if (!d)
        return r;
    while (struct dirent *de = readdir(d)) {
        if (strncmp(de->d_name, "tunra-shm-", 10) != 0)
            continue;
        const int fd = openat(dirfd(d), de->d_name, O_RDONLY | O_CLOEXEC);
        struct stat st;
        uint32_t trailer[2];
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= 40 &&
            pread(fd, trailer, sizeof(trailer), st.st_size - 40) == (ssize_t) sizeof(trailer) &&
            trailer[0] == 0xbeefcafeu)
            r.insert((pid_t) trailer[1]);
        if (fd >= 0)
            close(fd);
    }
    closedir(d);
    return r;
}

size_t count_lines(const std::string &s) {
    return (size_t) std::count(s.begin(), s.end(), '\n');
}

TEST(ClientKillE2e, TwoHundredClientsKilledAtRandomMomentsLeaveNothingBehind) {
    live_daemon d({});
    ASSERT_TRUE(d.ready()) << d.log();

    const std::string pcm = local_tone(44100 * 10);
    tu_test::write_file(d.path("long.raw"), pcm);
    tu_test::write_file(d.path("long.wav"), wav_of(pcm));

    // What a listing shows of clients and streams; the listing's own tuctl is one of the clients.
    auto listing = [&] {
        std::string all, out;
        for (const char *type : {"clients", "sink-inputs", "source-outputs"}) {
            EXPECT_EQ(d.run({tool("tuctl"), "list", "short", type}, &out), 0);
            all += std::string(type) + ": " + std::to_string(count_lines(out)) + "\n";
        }
        return all;
    };

    ASSERT_TRUE(d.local_client_plays()) << d.log();
    const std::string listing_before = listing();
    const size_t fds_before = fd_count(d.pid());
    ASSERT_GT(segment_owners().count(d.pid()), 0u) << "the daemon has no segment of its own";
    const size_t log_at = d.log().size();

    const std::vector<std::vector<std::string>> kinds = {
        {tool("tucat"), "-d", "null", d.path("long.raw")},
        {tool("tucat"), "-r", "-d", "null.monitor", d.path("recorded.raw")},
        {tool("tuctl"), "list"},
        {tool("tuplay"), "-d", "null", d.path("long.wav")},
    };
    constexpr unsigned CLIENTS = 200, AT_ONCE = 4;
    const unsigned seed = 20261217;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind_of(0, (int) kinds.size() - 1);
    // From before the connection to well into the playback.
    std::uniform_int_distribution<int> life_ms(0, 1000);

    using clock = std::chrono::steady_clock;
    struct live {
        std::unique_ptr<process> p;
        clock::time_point kill_at;
    };
    std::vector<live> alive;
    std::set<pid_t> killed;
    unsigned started = 0;
    while (started < CLIENTS || !alive.empty()) {
        while (started < CLIENTS && alive.size() < AT_ONCE) {
            auto p = std::make_unique<process>(d.sb(), peer_command{kinds[(size_t) kind_of(rng)]});
            alive.push_back({std::move(p), clock::now() + std::chrono::milliseconds(life_ms(rng))});
            started++;
        }
        auto next = std::min_element(alive.begin(), alive.end(),
                                     [](const live &a, const live &b) { return a.kill_at < b.kill_at; });
        std::this_thread::sleep_until(next->kill_at);
        killed.insert(next->p->pid());
        next->p->signal(SIGKILL);
        next->p->finish();
        alive.erase(next);
        ASSERT_TRUE(d.alive()) << d.log();
    }

    // Some of the killed clients got as far as a stream, playing or recording.
    auto count = [&](const std::string &log, const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text, log_at); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    };
    const std::string log = d.log();
    EXPECT_GT(count(log, "Created input"), 0u) << "no killed client got as far as playing";
    EXPECT_GT(count(log, "Created output"), 0u) << "no killed client got as far as recording";

    // The daemon notices every death: the listing comes back to what it was, and so do the
    // descriptors.
    std::string now;
    for (int i = 0; i < tu_daemon_e2e::HANG_GUARD_MS / 50 && (now = listing()) != listing_before; i++)
        usleep(50000);
    EXPECT_EQ(now, listing_before);
    EXPECT_EQ(d.wait_fds_down_to(fds_before), fds_before) << d.log();

    // A client that starts clears what dead clients left in /dev/shm, and plays.
    ASSERT_TRUE(d.local_client_plays()) << d.log();
    const std::multiset<pid_t> owners = segment_owners();
    // (A process id taken again by a live process is not one of the killed clients any more.)
    for (pid_t pid : killed) {
        if (kill(pid, 0) < 0 && errno == ESRCH) {
            EXPECT_EQ(owners.count(pid), 0u) << "a segment of killed client " << pid << " is left";
        }
    }
    EXPECT_GT(owners.count(d.pid()), 0u) << "the daemon's own segment is gone";
    EXPECT_TRUE(d.alive()) << d.log();
}

} // namespace
