// Shared-memory segments, lending blocks to another process and borrowing them back, and the
// SIGBUS trap. The processes are real (fork and a socketpair) and so are the segments in /dev/shm;
// every test removes what it created.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/memblock.h"
#include "audio/memtrap.h"
#include "audio/shm.h"
#include "runtime/random.h"

#include "../runtime/child_process.h"
#include "../runtime/log_capture.h"

namespace {

size_t page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

size_t slot_size() {
    return (65536 + page_size() - 1) / page_size() * page_size();
}

std::string segment_file(uint32_t id) {
    return "/dev/shm/tunra-shm-" + std::to_string(id);
}

bool segment_exists(uint32_t id) {
    struct stat st;
    return stat(segment_file(id).c_str(), &st) == 0;
}

// How many mappings of segment id this process has.
int mappings_of(uint32_t id) {
    std::ifstream maps("/proc/self/maps");
    std::string line, name = segment_file(id);
    int n = 0;
    while (std::getline(maps, line)) {
        size_t at = line.find(name);
        if (at != std::string::npos &&
            (at + name.size() == line.size() || line[at + name.size()] == ' '))
            n++;
    }
    return n;
}

uint32_t pool_shm_id(tu_mempool *p) {
    uint32_t id = 0;
    EXPECT_EQ(tu_mempool_get_shm_id(p, &id), 0);
    return id;
}

uint8_t pattern(uint32_t seed, size_t k) {
    return (uint8_t) (seed * 31 + k * 7 + 1);
}

void fill(tu_memblock *b, uint32_t seed) {
    auto *d = static_cast<uint8_t *>(tu_memblock_acquire(b));
    for (size_t k = 0; k < tu_memblock_get_length(b); k++)
        d[k] = pattern(seed, k);
    tu_memblock_release(b);
}

bool has_pattern(tu_memblock *b, uint32_t seed) {
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(b));
    bool ok = true;
    for (size_t k = 0; k < tu_memblock_get_length(b) && ok; k++)
        ok = d[k] == pattern(seed, k);
    tu_memblock_release(b);
    return ok;
}

bool all_zero(tu_memblock *b) {
    auto *d = static_cast<const uint8_t *>(tu_memblock_acquire(b));
    bool ok = true;
    for (size_t k = 0; k < tu_memblock_get_length(b) && ok; k++)
        ok = d[k] == 0;
    tu_memblock_release(b);
    return ok;
}

// A segment file made by hand: data bytes of zeros, then (when marker is set) the trailer.
uint32_t make_segment_file(size_t data, bool marker, uint32_t pid, size_t extra = 0) {
    uint32_t id = 0;
    for (;;) {
        EXPECT_EQ(tu_random(&id, sizeof(id)), 0);
        if (!segment_exists(id))
            break;
    }
    std::string content(data, '\0');
    if (marker) {
        uint32_t words[10] = {0xbeefcafeu, pid};
        content.append(reinterpret_cast<const char *>(words), sizeof(words));
    }
    content.append(extra, '\0');
    tu_test::write_file(segment_file(id), content, 0400);
    return id;
}

// A pid that surely belongs to no process now.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    tu_test::wait_status(pid);
    return pid;
}

TEST(Shm, SharedSegmentCarriesTheTrailerAndIsReadOnlyForPeers) {
    const struct {
        size_t request, data;
    } cases[] = {
        {65536, 65536},
        {1, page_size()},
        {page_size() + 1, 2 * page_size()},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        tu_shm m;
        ASSERT_EQ(tu_shm_create_rw(&m, c.request, true, 0700), 0);
        EXPECT_TRUE(m.shared);
        EXPECT_TRUE(m.do_unlink);
        EXPECT_EQ(m.size, c.data + 40);

        std::string file = tu_test::read_file(segment_file(m.id));
        ASSERT_EQ(file.size(), c.data + 40);
        uint32_t words[10];
        memcpy(words, file.data() + c.data, sizeof(words));
        EXPECT_EQ(words[0], 0xbeefcafeu);
        EXPECT_EQ(words[1], (uint32_t) getpid());
        for (int k = 2; k < 10; k++)
            EXPECT_EQ(words[k], 0u);

        struct stat st;
        ASSERT_EQ(stat(segment_file(m.id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0400u);
        // Every page is reserved up front.
        EXPECT_GE((size_t) st.st_blocks * 512, c.data + 40);

        memset(m.ptr, 0x42, c.data);

        tu_shm peer;
        ASSERT_EQ(tu_shm_attach_ro(&peer, m.id), 0);
        EXPECT_EQ(peer.id, m.id);
        EXPECT_EQ(peer.size, c.data + 40);
        EXPECT_TRUE(peer.shared);
        EXPECT_FALSE(peer.do_unlink);
        EXPECT_EQ(((uint8_t *) peer.ptr)[c.data - 1], 0x42);
        tu_shm_free(&peer);
        EXPECT_TRUE(segment_exists(m.id)); // a peer never removes the name

        uint32_t id = m.id;
        tu_shm_free(&m);
        EXPECT_FALSE(segment_exists(id));
        EXPECT_EQ(m.ptr, nullptr);
        EXPECT_EQ(m.size, 0u);
    }
}

TEST(Shm, PrivateMemoryHasNoName) {
    tu_shm m;
    ASSERT_EQ(tu_shm_create_rw(&m, 100, false, 0600), 0);
    EXPECT_EQ(m.id, 0u);
    EXPECT_FALSE(m.shared);
    EXPECT_FALSE(m.do_unlink);
    EXPECT_EQ(m.size, page_size());
    memset(m.ptr, 1, m.size);
    tu_shm_free(&m);
}

TEST(Shm, AttachRefusesMissingAndMisshapenSegments) {
    const struct {
        const char *name;
        size_t data;
        bool marker;
        size_t extra;
        const char *message; // null: fails silently
    } cases[] = {
        {"length not a multiple of 8", 4096, true, 3, "Invalid shared memory segment size"},
        {"empty file", 0, false, 0, "Invalid shared memory segment size"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = make_segment_file(c.data, c.marker, (uint32_t) getpid(), c.extra);
        auto r = tu_test::run_logged({}, [&] {
            tu_shm m;
            return tu_shm_attach_ro(&m, id) == -1 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        unlink(segment_file(id).c_str());
    }

    // A well-formed segment of another user is refused as well, quietly (only root can make one
    // here).
    if (geteuid() == 0) {
        uint32_t foreign = make_segment_file(4096, true, (uint32_t) getpid());
        ASSERT_EQ(chown(segment_file(foreign).c_str(), 65534, 65534), 0);
        auto r = tu_test::run_logged({}, [&] {
            tu_shm m;
            return tu_shm_attach_ro(&m, foreign) == -1 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        unlink(segment_file(foreign).c_str());
    }

    uint32_t missing = make_segment_file(8, false, 0);
    unlink(segment_file(missing).c_str());
    auto r = tu_test::run_logged({}, [&] {
        tu_shm m;
        return tu_shm_attach_ro(&m, missing) == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Shm, CleanupRemovesOnlySegmentsOfDeadOwners) {
    pid_t dead = dead_pid();

    const struct {
        const char *name;
        bool marker;
        uint32_t pid;
        bool removed;
    } cases[] = {
        {"owner gone", true, (uint32_t) dead, true},
        {"owner alive", true, (uint32_t) getpid(), false},
        {"owner alive, signal refused or not", true, 1, false},
        {"no marker", false, (uint32_t) dead, false},
        {"pid 0", true, 0, false},
    };

    std::vector<uint32_t> ids;
    for (const auto &c : cases)
        ids.push_back(make_segment_file(4096, c.marker, c.pid));

    // A real pool whose process died without freeing it.
    tu_test::test_pipe pipe;
    pid_t child = fork();
    if (child == 0) {
        tu_mempool *p = tu_mempool_new(true, 2 * slot_size());
        uint32_t id = 0;
        if (p)
            tu_mempool_get_shm_id(p, &id);
        if (write(pipe.w(), &id, sizeof(id)) != sizeof(id))
            _exit(1);
        _exit(0);
    }
    uint32_t orphan = 0;
    ASSERT_EQ(read(pipe.r(), &orphan, sizeof(orphan)), (ssize_t) sizeof(orphan));
    ASSERT_EQ(tu_test::wait_status(child), 0);
    ASSERT_NE(orphan, 0u);
    ASSERT_TRUE(segment_exists(orphan));

    EXPECT_EQ(tu_shm_cleanup(), 0);

    EXPECT_FALSE(segment_exists(orphan));
    for (size_t k = 0; k < ids.size(); k++) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(segment_exists(ids[k]), !cases[k].removed);
        unlink(segment_file(ids[k]).c_str());
    }

    // A segment that another process has opened but not sized yet is skipped without a word:
    // the clean-up runs whenever a pool is made, also while other programs make theirs.
    uint32_t creating = make_segment_file(0, false, 0);
    auto r = tu_test::run_logged({}, [] { return tu_shm_cleanup(); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(segment_exists(creating));
    unlink(segment_file(creating).c_str());
}

// The names in /dev/shm, dot entries aside.
std::set<std::string> dev_shm_names() {
    std::set<std::string> names;
    if (DIR *d = opendir("/dev/shm")) {
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                names.insert(de->d_name);
        closedir(d);
    }
    return names;
}

// A creator killed at any moment while it makes a segment leaves nothing that the clean-up cannot
// recognise. Half of the creators are killed the moment a name appears in /dev/shm, the worst
// moment if a name could appear before its trailer; the others after delays that fall anywhere
// in the creation. A live creator's segment survives the clean-up. All in a private /dev/shm, so
// that nothing of other programs is counted. As root this runs twice: a second time as another
// user, who may not link a file by its descriptor alone and names it the other way.
TEST(Shm, CreatorKilledAtAnyMomentLeavesNothingBehindTheCleanup) {
    std::vector<uid_t> users = {geteuid()};
    if (geteuid() == 0)
        users.push_back(65534);

    for (uid_t uid : users) {
        SCOPED_TRACE(testing::Message() << "uid " << uid);
        auto r = tu_test::run_logged({{"TUNRA_LOG", "1"}}, [uid] {
            if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") < 0)
                return 77;
            if (uid != geteuid() && (setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0))
                return 3;

            int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (in < 0 || inotify_add_watch(in, "/dev/shm", IN_CREATE | IN_MOVED_TO) < 0)
                return 4;
            const auto drain = [in] {
                char buf[4096];
                while (read(in, buf, sizeof(buf)) > 0) {
                }
            };

            // Large segments make the creation take a while: a kill lands inside it.
            constexpr size_t SIZE = 16 << 20;
            for (int round = 0; round < 24; round++) {
                drain();
                pid_t creator = fork();
                if (creator == 0) {
                    for (;;) {
                        tu_shm m;
                        if (tu_shm_create_rw(&m, SIZE, true, 0700) < 0)
                            _exit(1);
                    }
                }
                if (round % 2 == 0) {
                    struct pollfd pfd = {in, POLLIN, 0};
                    if (poll(&pfd, 1, 60 * 1000) != 1)
                        return 5;
                } else {
                    usleep((useconds_t) (round * 200));
                }
                kill(creator, SIGKILL);
                if (tu_test::wait_status(creator) != 128 + SIGKILL)
                    return 6;
            }

            tu_test::test_pipe pipe;
            pid_t live = fork();
            if (live == 0) {
                tu_shm m;
                uint32_t id = tu_shm_create_rw(&m, SIZE, true, 0700) == 0 ? m.id : 0;
                if (write(pipe.w(), &id, sizeof(id)) != sizeof(id))
                    _exit(1);
                pause();
                _exit(0);
            }
            uint32_t live_id = 0;
            if (read(pipe.r(), &live_id, sizeof(live_id)) != sizeof(live_id) || live_id == 0)
                return 7;

            int bad = 0;
            const auto report = [](const char *what) {
                for (const std::string &n : dev_shm_names())
                    fprintf(stderr, "%s: %s\n", what, n.c_str());
            };
            tu_shm_cleanup();
            if (dev_shm_names() != std::set<std::string>{"tunra-shm-" + std::to_string(live_id)}) {
                report("left beside the live segment");
                bad |= 8;
            }

            kill(live, SIGKILL);
            tu_test::wait_status(live);
            tu_shm_cleanup();
            if (!dev_shm_names().empty()) {
                report("left after its owner died");
                bad |= 16;
            }
            close(in);
            return bad;
        });
        if (r.exit_status == 77)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
}

TEST(Shm, PunchReleasesOnlyWholePagesInsideTheRange) {
    const size_t ps = page_size();
    const struct {
        size_t offset, size;
        std::vector<bool> zeroed; // per page of four
    } cases[] = {
        {0, 4 * ps, {true, true, true, true}},
        {100, ps, {false, false, false, false}}, // ends before the next whole page does
        {100, 2 * ps, {false, true, false, false}},
        {ps, 2 * ps + 100, {false, true, true, false}},
    };

    for (bool shared : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << (shared ? "shared " : "private ") << c.offset << "+" << c.size);
            tu_shm m;
            ASSERT_EQ(tu_shm_create_rw(&m, 4 * ps, shared, 0700), 0);
            memset(m.ptr, 0x77, 4 * ps);
            tu_shm_punch(&m, c.offset, c.size);
            for (size_t pg = 0; pg < 4; pg++) {
                auto *d = (uint8_t *) m.ptr + pg * ps;
                EXPECT_EQ(d[0] == 0 && d[ps - 1] == 0, c.zeroed[pg]) << "page " << pg;
                EXPECT_EQ(d[0] == 0x77 && d[ps - 1] == 0x77, !c.zeroed[pg]) << "page " << pg;
            }
            tu_shm_free(&m);
        }
    }
}

// A shared pool on a /dev/shm without room fails when it is created, instead of raising SIGBUS
// later on the first touch of a page; a private pool is still available.
TEST(Shm, FullDevShmFailsAtCreation) {
    auto r = tu_test::run_logged({{"TUNRA_LOG", "4"}}, [] {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256k") < 0)
            return 77;

        int bad = 0;
        if (tu_mempool_new(true, 16 * slot_size()))
            bad |= 1;
        // Nothing is left behind.
        DIR *d = opendir("/dev/shm");
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.')
                bad |= 2;
        closedir(d);

        tu_mempool *fits = tu_mempool_new(true, 2 * slot_size());
        if (!fits)
            bad |= 4;
        else {
            tu_memblock *b = tu_memblock_new(fits, slot_size());
            memset(tu_memblock_acquire(b), 1, slot_size());
            tu_memblock_release(b);
            tu_memblock_unref(b);
            tu_mempool_free(fits);
        }

        tu_mempool *priv = tu_mempool_new(false, 16 * slot_size());
        if (!priv)
            bad |= 8;
        else
            tu_mempool_free(priv);
        return bad;
    });
    if (r.exit_status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("posix_fallocate() failed: No space left on device"), std::string::npos) << r.err;
}

// --- two processes ---

enum op : uint32_t {
    OP_IMPORT,  // import (block, shm, offset, size) and check it against pattern seed
    OP_RELEASE, // child -> parent: block dropped
    OP_REVOKE,  // parent -> child: take block back
    OP_CHECK,   // parent has overwritten the block: the child's copy must not change
    OP_LIMITS,  // the child runs the limit checks against the segments listed
    OP_TRAP,    // parent has truncated its segment
    OP_DONE,
};

struct msg {
    uint32_t op;
    uint32_t block_id, shm_id, seed;
    uint64_t offset, size;
    uint32_t extra[17];
    int32_t result;
};

void send_msg(int fd, const msg &m) {
    ASSERT_EQ(send(fd, &m, sizeof(m), MSG_NOSIGNAL), (ssize_t) sizeof(m));
}

msg recv_msg(int fd) {
    msg m;
    memset(&m, 0, sizeof(m));
    ssize_t r;
    while ((r = recv(fd, &m, sizeof(m), 0)) < 0 && errno == EINTR)
        ;
    if (r != (ssize_t) sizeof(m))
        m.op = OP_DONE, m.result = -100;
    return m;
}

std::vector<uint32_t> released_ids;

void record_release(tu_memimport *, uint32_t id, void *) {
    released_ids.push_back(id);
}

// The borrowing side: imports what the parent lends through its real segments.
void importer_child(int fd) {
    released_ids.clear();
    tu_mempool *pool = tu_mempool_new(false, 4 * slot_size());
    tu_memimport *imp = tu_memimport_new(pool, record_release, nullptr);
    std::map<uint32_t, tu_memblock *> held;
    std::map<uint32_t, uint32_t> seeds;
    std::vector<uint32_t> extra_segments;

    for (;;) {
        msg m = recv_msg(fd);
        msg reply = {};
        reply.op = OP_DONE;

        if (m.op == OP_IMPORT) {
            tu_memblock *b = tu_memimport_get(imp, m.block_id, m.shm_id, m.offset, m.size);
            EXPECT_TRUE(b) << m.block_id;
            if (b) {
                EXPECT_EQ(b->type, TU_MEMBLOCK_IMPORTED);
                EXPECT_TRUE(tu_memblock_is_read_only(b));
                EXPECT_EQ(tu_memblock_get_length(b), m.size);
                EXPECT_TRUE(has_pattern(b, m.seed)) << m.block_id;
                held[m.block_id] = b;
                seeds[m.block_id] = m.seed;
            }
            EXPECT_EQ(mappings_of(m.shm_id), 1);
        } else if (m.op == OP_RELEASE) {
            // Drop the block: the release callback names it.
            size_t before = released_ids.size();
            tu_memblock_unref(held[m.block_id]);
            held.erase(m.block_id);
            EXPECT_EQ(released_ids.size(), before + 1);
            EXPECT_EQ(released_ids.back(), m.block_id);
            reply.op = OP_RELEASE;
            reply.block_id = m.block_id;
        } else if (m.op == OP_REVOKE) {
            EXPECT_EQ(tu_memimport_process_revoke(imp, m.block_id), 0);
            EXPECT_EQ(tu_memimport_process_revoke(imp, 999), -1);
            tu_memblock *b = held[m.block_id];
            EXPECT_NE(b->type, TU_MEMBLOCK_IMPORTED);
            EXPECT_FALSE(b->read_only);
        } else if (m.op == OP_CHECK) {
            tu_memblock *b = held[m.block_id];
            EXPECT_TRUE(has_pattern(b, seeds[m.block_id]));
            size_t before = released_ids.size();
            tu_memblock_unref(b);
            held.erase(m.block_id);
            EXPECT_EQ(released_ids.size(), before); // no longer the peer's: no release
        } else if (m.op == OP_LIMITS) {
            const tu_mempool_stat *s = tu_mempool_get_stat(pool);

            // Same block id twice: the same block, the segment counts it once.
            tu_memblock *first = held.begin()->second;
            uint32_t first_id = held.begin()->first;
            tu_memblock *again = tu_memimport_get(imp, first_id, m.shm_id, 0, 1);
            EXPECT_EQ(again, first);
            EXPECT_EQ(first->per_type.imported.segment->n_blocks, held.size());
            int imported = tu_atomic_load(&s->n_imported);
            tu_memblock_unref(again);

            // Segments: the parent's main one is attached; fill up to 16 with the extras.
            std::vector<tu_memblock *> extra;
            for (int k = 0; k < 15; k++) {
                tu_memblock *b = tu_memimport_get(imp, 500 + k, m.extra[k], 0, 16);
                EXPECT_TRUE(b) << k;
                if (b)
                    extra.push_back(b);
            }
            EXPECT_EQ(tu_memimport_get(imp, 520, m.extra[15], 0, 16), nullptr);
            EXPECT_EQ(mappings_of(m.extra[15]), 0);

            // Dropping the only block of a segment keeps it attached for the next block; a bad
            // range neither attaches a new segment nor takes the idle one's place; a good one does.
            tu_memblock_unref(extra.back());
            extra.pop_back();
            EXPECT_EQ(mappings_of(m.extra[14]), 1);
            tu_memblock *again14 = tu_memimport_get(imp, 519, m.extra[14], 0, 16);
            EXPECT_TRUE(again14);
            tu_memblock_unref(again14);
            for (auto [offset, size] : {std::pair<uint64_t, uint64_t>{0, 0}, {1u << 30, 16}, {8, (uint64_t) -4}})
                EXPECT_EQ(tu_memimport_get(imp, 530, m.extra[15], offset, size), nullptr);
            EXPECT_EQ(mappings_of(m.extra[15]), 0);
            EXPECT_EQ(mappings_of(m.extra[14]), 1);
            tu_memblock *b16 = tu_memimport_get(imp, 531, m.extra[15], 0, 16);
            EXPECT_TRUE(b16);
            extra.push_back(b16);
            EXPECT_EQ(mappings_of(m.extra[14]), 0);
            EXPECT_EQ(mappings_of(m.extra[15]), 1);

            // Blocks: 160 at once.
            std::vector<tu_memblock *> many;
            size_t n = held.size() + extra.size();
            for (uint32_t id = 1000; n < 160; id++, n++) {
                tu_memblock *b = tu_memimport_get(imp, id, m.shm_id, id, 1);
                EXPECT_TRUE(b) << id;
                if (b)
                    many.push_back(b);
            }
            EXPECT_EQ(tu_atomic_load(&s->n_imported), imported + 15 + (int) many.size());
            EXPECT_EQ(tu_memimport_get(imp, 2000, m.shm_id, 0, 1), nullptr);
            tu_memblock_unref(many.back());
            many.pop_back();
            tu_memblock *last = tu_memimport_get(imp, 2000, m.shm_id, 0, 1);
            EXPECT_TRUE(last);
            many.push_back(last);

            size_t before = released_ids.size();
            for (tu_memblock *b : many)
                tu_memblock_unref(b);
            for (tu_memblock *b : extra)
                tu_memblock_unref(b);
            EXPECT_EQ(released_ids.size(), before + many.size() + extra.size());
            // The segments stay attached until the importer goes.
            for (int k = 0; k < 16; k++) {
                EXPECT_EQ(mappings_of(m.extra[k]), k == 14 ? 0 : 1) << k;
                extra_segments.push_back(m.extra[k]);
            }
        } else if (m.op == OP_DONE) {
            break;
        }

        send_msg(fd, reply);
    }

    // Freeing the importer turns what is still held into local copies, without releases, and
    // detaches every segment.
    size_t before = released_ids.size();
    tu_memimport_free(imp);
    EXPECT_EQ(released_ids.size(), before);
    for (uint32_t id : extra_segments)
        EXPECT_EQ(mappings_of(id), 0) << id;
    for (auto [id, b] : held) {
        EXPECT_NE(b->type, TU_MEMBLOCK_IMPORTED);
        EXPECT_TRUE(has_pattern(b, seeds[id]));
        tu_memblock_unref(b);
    }
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_imported), 0);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(pool)->n_allocated), 0);
    tu_mempool_free(pool);
}

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

template <typename F>
pid_t fork_child(F &&body) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    return pid;
}

std::vector<uint32_t> revoked_ids;

void record_revoke(tu_memexport *, uint32_t id, void *) {
    revoked_ids.push_back(id);
}

TEST(MemExportImport, TwoProcessesLendReleaseAndRevokeThroughTheSegment) {
    socket_pair sp;
    pid_t child = fork_child([&] {
        close(sp.fd[0]);
        importer_child(sp.fd[1]);
    });
    ASSERT_GT(child, 0);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    int fd = sp.fd[0];

    tu_mempool *pool = tu_mempool_new(true, 140 * slot_size());
    ASSERT_TRUE(pool);
    uint32_t shm = pool_shm_id(pool);
    const tu_mempool_stat *s = tu_mempool_get_stat(pool);

    {
        tu_mempool *priv = tu_mempool_new(false, 2 * slot_size());
        EXPECT_EQ(tu_memexport_new(priv, record_revoke, nullptr), nullptr); // nothing to lend from
        uint32_t id;
        EXPECT_EQ(tu_mempool_get_shm_id(priv, &id), -1);
        tu_mempool_free(priv);
    }
    tu_memexport *e = tu_memexport_new(pool, record_revoke, nullptr);
    ASSERT_TRUE(e);

    // 127 pool blocks and one in caller memory, which is lent as a pool copy.
    std::map<uint32_t, tu_memblock *> mine;
    std::map<uint32_t, msg> refs;
    size_t exported_size = 0;
    static uint8_t user_mem[3000];
    for (uint32_t k = 0; k < 128; k++) {
        tu_memblock *b;
        if (k < 127)
            b = tu_memblock_new_pool(pool, 1000 + k);
        else
            b = tu_memblock_new_fixed(pool, user_mem, sizeof(user_mem), true);
        ASSERT_TRUE(b);
        if (k < 127)
            fill(b, k);
        else
            for (size_t j = 0; j < sizeof(user_mem); j++)
                user_mem[j] = pattern(k, j);

        msg m = {};
        m.op = OP_IMPORT;
        uint32_t id;
        size_t offset, size;
        ASSERT_EQ(tu_memexport_put(e, b, &id, &m.shm_id, &offset, &size), 0);
        EXPECT_EQ(id, k);
        EXPECT_EQ(m.shm_id, shm);
        EXPECT_EQ(size, tu_memblock_get_length(b));
        EXPECT_LT(offset + size, 140 * slot_size());
        m.block_id = id;
        m.offset = offset;
        m.size = size;
        m.seed = k;
        refs[k] = m;
        exported_size += size;
        mine[k] = b;
    }
    EXPECT_EQ(tu_atomic_load(&s->n_exported), 128);
    EXPECT_EQ((size_t) tu_atomic_load(&s->exported_size), exported_size);

    {
        tu_memblock *b = tu_memblock_new_pool(pool, 10);
        uint32_t id, sid;
        size_t offset, size;
        EXPECT_EQ(tu_memexport_put(e, b, &id, &sid, &offset, &size), -1);
        tu_memblock_unref(b);
        EXPECT_EQ(tu_atomic_load(&s->n_exported), 128);
    }

    for (uint32_t id : {0u, 1u, 2u, 5u, 127u}) {
        send_msg(fd, refs[id]);
        EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_DONE);
    }

    // The child drops block 5; its release frees the id for the next loan.
    msg rel = {};
    rel.op = OP_RELEASE;
    rel.block_id = 5;
    send_msg(fd, rel);
    msg back = recv_msg(fd);
    EXPECT_EQ(back.op, (uint32_t) OP_RELEASE);
    EXPECT_EQ(back.block_id, 5u);
    EXPECT_EQ(tu_memexport_process_release(e, 5), 0);
    EXPECT_EQ(tu_memexport_process_release(e, 5), -1);
    EXPECT_EQ(tu_memexport_process_release(e, 200), -1);
    EXPECT_EQ(tu_atomic_load(&s->n_exported), 127);
    {
        uint32_t id, sid;
        size_t offset, size;
        EXPECT_EQ(tu_memexport_put(e, mine[5], &id, &sid, &offset, &size), 0);
        EXPECT_EQ(id, 5u);
    }

    // Revoke block 0, then reuse its memory: the child keeps reading its own copy.
    msg rev = {};
    rev.op = OP_REVOKE;
    rev.block_id = 0;
    send_msg(fd, rev);
    EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_DONE);
    EXPECT_EQ(tu_memexport_process_release(e, 0), 0);
    memset(tu_memblock_acquire(mine[0]), 0xee, tu_memblock_get_length(mine[0]));
    tu_memblock_release(mine[0]);
    msg chk = {};
    chk.op = OP_CHECK;
    chk.block_id = 0;
    send_msg(fd, chk);
    EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_DONE);

    // Limits, with 16 more shared pools for segments.
    std::vector<tu_mempool *> extra;
    msg lim = {};
    lim.op = OP_LIMITS;
    lim.shm_id = shm;
    for (int k = 0; k < 16; k++) {
        tu_mempool *p = tu_mempool_new(true, 1);
        ASSERT_TRUE(p);
        lim.extra[k] = pool_shm_id(p);
        extra.push_back(p);
    }
    send_msg(fd, lim);
    EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_DONE);

    msg done = {};
    done.op = OP_DONE;
    send_msg(fd, done);
    EXPECT_EQ(tu_test::wait_status(child), 0);

    for (tu_mempool *p : extra) {
        uint32_t id = pool_shm_id(p);
        tu_mempool_free(p);
        EXPECT_FALSE(segment_exists(id));
    }

    tu_memexport_free(e);
    EXPECT_EQ(tu_atomic_load(&s->n_exported), 0);
    EXPECT_EQ(tu_atomic_load(&s->exported_size), 0);
    EXPECT_TRUE(revoked_ids.empty());
    for (auto [k, b] : mine)
        tu_memblock_unref(b);
    EXPECT_EQ(tu_atomic_load(&s->n_allocated), 0);
    tu_mempool_free(pool);
    EXPECT_FALSE(segment_exists(shm));
}

// A block borrowed from one peer is lent to a further peer as a copy in our own segment: the first
// peer removes its segment when it goes, and a further peer that maps the reference only after
// that (it may still be on its way) must still read the audio. The copy is ours to lend; the
// borrowed block goes back to the first peer as usual.
TEST(MemExportImport, BorrowedBlocksAreLentAsOurOwnCopy) {
    released_ids.clear();
    revoked_ids.clear();

    tu_mempool *first = tu_mempool_new(true, 2 * slot_size());
    tu_mempool *middle = tu_mempool_new(true, 2 * slot_size());
    tu_mempool *last = tu_mempool_new(false, 2 * slot_size());
    ASSERT_TRUE(first && middle && last);
    const uint32_t first_shm = pool_shm_id(first);

    tu_memexport *e1 = tu_memexport_new(first, record_revoke, nullptr);
    tu_memblock *orig = tu_memblock_new_pool(first, 500);
    fill(orig, 3);
    uint32_t id1, shm1;
    size_t off1, size1;
    ASSERT_EQ(tu_memexport_put(e1, orig, &id1, &shm1, &off1, &size1), 0);

    tu_memimport *i2 = tu_memimport_new(middle, record_release, nullptr);
    tu_memexport *e2 = tu_memexport_new(middle, record_revoke, nullptr);
    tu_memblock *b = tu_memimport_get(i2, id1, shm1, off1, size1);
    ASSERT_TRUE(b);

    uint32_t id2, shm2;
    size_t off2, size2;
    ASSERT_EQ(tu_memexport_put(e2, b, &id2, &shm2, &off2, &size2), 0);
    EXPECT_EQ(shm2, pool_shm_id(middle));
    EXPECT_EQ(size2, size1);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(middle)->n_exported), 1);

    // The first peer goes away with its segment before the further peer maps the reference.
    tu_memblock_unref(b);
    tu_memimport_free(i2);
    EXPECT_EQ(released_ids, std::vector<uint32_t>{id1});
    tu_memexport_free(e1);
    tu_memblock_unref(orig);
    tu_mempool_free(first);
    EXPECT_FALSE(segment_exists(first_shm));

    tu_memimport *i3 = tu_memimport_new(last, record_release, nullptr);
    tu_memblock *c = tu_memimport_get(i3, id2, shm2, off2, size2);
    ASSERT_TRUE(c);
    EXPECT_TRUE(has_pattern(c, 3));
    tu_memblock_unref(c);
    tu_memimport_free(i3);

    EXPECT_TRUE(revoked_ids.empty());
    EXPECT_EQ(tu_memexport_process_release(e2, id2), 0);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(middle)->n_exported), 0);
    EXPECT_EQ(tu_atomic_load(&tu_mempool_get_stat(middle)->n_allocated), 0);

    tu_memexport_free(e2);
    tu_mempool_free(last);
    tu_mempool_free(middle);
}

// --- the SIGBUS trap ---

TEST(Memtrap, TruncatedMappingReadsZerosAndTheTrapTurnsBad) {
    EXPECT_EQ(tu_test::in_child([] {
                  tu_memtrap_install();
                  const size_t ps = page_size();

                  int fd = memfd_create("trap", MFD_CLOEXEC);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(ftruncate(fd, (off_t) (2 * ps)), 0);
                  std::string data(2 * ps, 'x');
                  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t) data.size());
                  auto *p = (volatile uint8_t *) mmap(nullptr, 2 * ps, PROT_READ, MAP_SHARED, fd, 0);
                  ASSERT_NE((void *) p, MAP_FAILED);

                  tu_memtrap *t = tu_memtrap_add((const void *) (p + 10), 2 * ps - 20);
                  EXPECT_TRUE(tu_memtrap_is_good(t));
                  EXPECT_EQ(p[ps + 5], 'x');

                  ASSERT_EQ(ftruncate(fd, 0), 0);
                  EXPECT_EQ(p[ps + 5], 0);
                  EXPECT_FALSE(tu_memtrap_is_good(t));
                  EXPECT_EQ(p[0], 0); // the whole range was replaced

                  // The same range again changes nothing; a new range makes the trap good.
                  EXPECT_EQ(tu_memtrap_update(t, (const void *) p, 2 * ps), t);
                  EXPECT_FALSE(tu_memtrap_is_good(t));
                  void *q = mmap(nullptr, ps, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                  EXPECT_EQ(tu_memtrap_update(t, q, ps), t);
                  EXPECT_TRUE(tu_memtrap_is_good(t));

                  tu_memtrap_remove(t);
                  munmap(q, ps);
                  munmap((void *) p, 2 * ps);
                  close(fd);
              }),
              0);
}

TEST(MemtrapDeathTest, FaultOutsideEveryTrapAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            tu_memtrap_install();
            int fd = memfd_create("untrapped", MFD_CLOEXEC);
            if (ftruncate(fd, 4096) == 0) {
                auto *p = (volatile uint8_t *) mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
                if (ftruncate(fd, 0) == 0)
                    (void) p[0];
            }
        },
        "Failed to handle SIGBUS.");
}

// The peer that lent a block truncates its segment while we still have it mapped: reading the
// block gives silence, and the block's segment reports that it went bad.
TEST(Memtrap, PeerTruncatingItsSegmentLeavesUsZeros) {
    socket_pair sp;
    pid_t child = fork_child([&] {
        close(sp.fd[0]);
        int fd = sp.fd[1];
        tu_memtrap_install();
        released_ids.clear();

        tu_mempool *pool = tu_mempool_new(false, 2 * slot_size());
        tu_memimport *imp = tu_memimport_new(pool, record_release, nullptr);
        msg m = recv_msg(fd);
        tu_memblock *b = tu_memimport_get(imp, m.block_id, m.shm_id, m.offset, m.size);
        ASSERT_TRUE(b);
        EXPECT_TRUE(has_pattern(b, m.seed));
        tu_memimport_segment *seg = b->per_type.imported.segment;
        EXPECT_TRUE(tu_memtrap_is_good(seg->trap));

        msg ready = {};
        ready.op = OP_DONE;
        send_msg(fd, ready);
        EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_TRAP);

        EXPECT_TRUE(all_zero(b));
        EXPECT_FALSE(tu_memtrap_is_good(seg->trap));

        tu_memblock_unref(b);
        EXPECT_EQ(released_ids, std::vector<uint32_t>{m.block_id});
        tu_memimport_free(imp);
        EXPECT_EQ(mappings_of(m.shm_id), 0);
        tu_mempool_free(pool);
    });
    ASSERT_GT(child, 0);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    int fd = sp.fd[0];

    tu_mempool *pool = tu_mempool_new(true, 2 * slot_size());
    ASSERT_TRUE(pool);
    uint32_t shm = pool_shm_id(pool);
    tu_memexport *e = tu_memexport_new(pool, record_revoke, nullptr);
    tu_memblock *b = tu_memblock_new_pool(pool, 4000);
    fill(b, 11);
    msg m = {};
    m.op = OP_IMPORT;
    m.seed = 11;
    size_t offset, size;
    ASSERT_EQ(tu_memexport_put(e, b, &m.block_id, &m.shm_id, &offset, &size), 0);
    m.offset = offset;
    m.size = size;
    tu_memblock_unref(b);
    send_msg(fd, m);
    EXPECT_EQ(recv_msg(fd).op, (uint32_t) OP_DONE);

    // Give everything back before the pages go, so that we never touch them again ourselves.
    tu_memexport_free(e);
    int sfd = open(segment_file(shm).c_str(), O_RDWR | O_CLOEXEC);
    if (sfd < 0 && errno == EACCES) {
        int ro = open(segment_file(shm).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(fchmod(ro, 0600), 0);
        close(ro);
        sfd = open(segment_file(shm).c_str(), O_RDWR | O_CLOEXEC);
    }
    ASSERT_GE(sfd, 0);
    ASSERT_EQ(ftruncate(sfd, 0), 0);
    close(sfd);

    msg trap = {};
    trap.op = OP_TRAP;
    send_msg(fd, trap);
    EXPECT_EQ(tu_test::wait_status(child), 0);

    tu_mempool_free(pool);
    EXPECT_FALSE(segment_exists(shm));
}

} // namespace
