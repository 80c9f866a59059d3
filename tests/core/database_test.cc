// The key-value database: its file format byte for byte, damaged and unreadable files, the map's
// semantics and order, and syncs that fail without touching the file already there. Everything
// runs in temporary directories; the unwritable-directory case runs as uid 65534 through setpriv.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"

#include "../common/runtime/child_process.h"
#include "../common/runtime/log_capture.h"

namespace {

using tu_test::read_file;
using tu_test::temp_dir;
using tu_test::write_file;

using entries = std::vector<std::pair<std::string, std::string>>;

const std::string SUFFIX = ".x86_64-unknown-linux-gnu.simple";

// A datum that points into s (not owned).
tu_datum D(const std::string &s) {
    return {const_cast<char *>(s.data()), s.size()};
}

tu_datum D(const char *s) {
    return {const_cast<char *>(s), strlen(s)};
}

std::string str(const tu_datum &d) {
    return d.size ? std::string(static_cast<const char *>(d.data), d.size) : std::string();
}

// One record as it appears in the file.
std::string rec(const std::string &s) {
    uint32_t l = (uint32_t) s.size();
    std::string h = {(char) (l & 0xff), (char) (l >> 8 & 0xff), (char) (l >> 16 & 0xff), (char) (l >> 24 & 0xff)};
    return h + s;
}

const std::string END(4, '\0');

// Every entry in iteration order, walked with first/next and checked against get.
entries dump(tu_database *db) {
    entries out;
    tu_datum k = {nullptr, 0}, v = {nullptr, 0};
    tu_datum *p = tu_database_first(db, &k, &v);
    while (p) {
        out.emplace_back(str(k), str(v));

        tu_datum g = {nullptr, 0};
        EXPECT_EQ(tu_database_get(db, &k, &g), &g);
        EXPECT_EQ(str(g), str(v));
        tu_datum_free(&g);

        tu_datum n = {nullptr, 0};
        tu_datum_free(&v);
        p = tu_database_next(db, &k, &n, &v);
        tu_datum_free(&k);
        k = n;
    }
    EXPECT_EQ(out.size(), tu_database_size(db));
    return out;
}

entries read_back(const std::string &base) {
    tu_database *db = tu_database_open(base.c_str(), false);
    EXPECT_NE(db, nullptr) << strerror(errno);
    if (!db)
        return {};
    entries e = dump(db);
    tu_database_close(db);
    return e;
}

void set_all(tu_database *db, const entries &e) {
    for (const auto &[k, v] : e) {
        tu_datum dk = D(k), dv = D(v);
        EXPECT_EQ(tu_database_set(db, &dk, &dv, false), 0) << k;
    }
}

bool exists(const std::string &fn) {
    struct stat st;
    return lstat(fn.c_str(), &st) == 0;
}

// Runs body in a forked child with the log on standard error; returns what it logged.
template <typename F>
std::string logged(F &&body) {
    auto r = tu_test::run_logged({{"TUNRA_LOG", "1"}}, [&] {
        body();
        fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.err;
}

// Keys and values are arbitrary bytes, including zero bytes, bytes above 127, and keys that differ
// only in length; the file holds them in insertion order, written by sync and again by close.
TEST(Database, RoundTripKeepsBytesAndOrder) {
    temp_dir t;
    std::string base = t / "state";
    std::string file = base + SUFFIX;

    const entries first = {
        {"zeta", "1"},
        {"alpha", std::string("\0\xff\x80", 3)},
        {std::string("a\0", 2), "key with a zero byte"},
        {"a", "shorter key"},
        {"\x80", "high byte"},
        {"\x7f", std::string(70000, 'v')},  // longer than one read step
    };

    tu_database *db = tu_database_open(base.c_str(), true);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tu_database_size(db), 0u);
    set_all(db, first);
    EXPECT_EQ(dump(db), first);

    EXPECT_FALSE(exists(file));
    EXPECT_EQ(tu_database_sync(db), 0);

    std::string bytes;
    for (const auto &[k, v] : first)
        bytes += rec(k) + rec(v);
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_EQ(read_back(base), first);

    // Changes after the last sync reach the file at close.
    tu_datum k = D("late"), v = D("entry");
    ASSERT_EQ(tu_database_set(db, &k, &v, false), 0);
    tu_database_close(db);

    entries second = first;
    second.emplace_back("late", "entry");
    EXPECT_EQ(read_back(base), second);

    // The temporary file is gone after each successful sync.
    std::vector<std::string> names;
    for (const auto &de : std::filesystem::directory_iterator(t.path()))
        names.push_back(de.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state" + SUFFIX});
}

// Files written by hand: the data ends at a zero length or at the end of the file; damage keeps
// what was read before it.
TEST(Database, ReadsFilesUpToTheEndOrTheDamage) {
    const std::string le_huge = "\xff\xff\xff\xff";
    const std::string le_3 = std::string("\x03\0\0\0", 4);
    const struct {
        const char *what;
        std::string bytes;
        entries expected;
    } cases[] = {
        {"empty file", "", {}},
        {"one pair, zero length after it", std::string("\x03\0\0\0abc\x01\0\0\0x\0\0\0\0", 16), {{"abc", "x"}}},
        {"one pair, end of file after it", std::string("\x03\0\0\0abc\x01\0\0\0x", 12), {{"abc", "x"}}},
        {"records after the zero length are ignored", rec("a") + rec("b") + END + rec("c") + rec("d"), {{"a", "b"}}},
        {"file ends inside a length", rec("a") + rec("b") + std::string("\x02\0", 2), {{"a", "b"}}},
        {"file ends inside a record", rec("a") + rec("b") + rec("key") + le_3 + "va", {{"a", "b"}}},
        {"key without a value", rec("a") + rec("b") + rec("c"), {{"a", "b"}}},
        {"key followed by the zero length", rec("a") + rec("b") + rec("c") + END, {{"a", "b"}}},
        {"repeated key keeps its first value", rec("k") + rec("1") + rec("j") + rec("2") + rec("k") + rec("3"),
         {{"k", "1"}, {"j", "2"}}},
        {"length of 4 GiB less one in a short file", rec("a") + rec("b") + le_huge + "rest of the file",
         {{"a", "b"}}},
        {"huge length where a value belongs", rec("a") + rec("b") + rec("c") + le_huge + std::string(100, 'x'),
         {{"a", "b"}}},
        {"length one past the end", rec("a") + rec("b") + std::string("\x05\0\0\0", 4) + "abcd", {{"a", "b"}}},
    };

    for (const auto &c : cases) {
        temp_dir t;
        std::string base = t / "db";
        write_file(base + SUFFIX, c.bytes);
        EXPECT_EQ(read_back(base), c.expected) << c.what;
        // Opened read-only: the file stays as it was.
        EXPECT_EQ(read_file(base + SUFFIX), c.bytes) << c.what;
    }
}

// A file that exists but cannot be opened gives no database; a missing file gives an empty one.
TEST(Database, OpenErrors) {
    temp_dir t;
    write_file(t / "plain", "x");

    errno = 0;
    EXPECT_EQ(tu_database_open((t / "plain/db").c_str(), true), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    tu_database *db = tu_database_open((t / "missing").c_str(), true);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tu_database_size(db), 0u);
    tu_database_close(db);
    // Closing syncs: the empty database now has its (empty) file.
    EXPECT_EQ(read_file(t / ("missing" + SUFFIX)), "");
}

TEST(Database, SetOverwriteUnsetClear) {
    temp_dir t;
    tu_database *db = tu_database_open((t / "db").c_str(), true);
    ASSERT_NE(db, nullptr);
    set_all(db, {{"a", "1"}, {"b", "2"}, {"c", "3"}});

    tu_datum a = D("a"), v = D("new");

    // Without overwrite the old value and the order stay.
    EXPECT_EQ(tu_database_set(db, &a, &v, false), -1);
    EXPECT_EQ(dump(db), (entries{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

    // With overwrite the value changes and the key moves to the end.
    EXPECT_EQ(tu_database_set(db, &a, &v, true), 0);
    EXPECT_EQ(dump(db), (entries{{"b", "2"}, {"c", "3"}, {"a", "new"}}));

    tu_datum b = D("b"), missing = D("zz");
    EXPECT_EQ(tu_database_unset(db, &b), 0);
    EXPECT_EQ(tu_database_unset(db, &b), -1);
    EXPECT_EQ(tu_database_unset(db, &missing), -1);
    tu_datum g = {nullptr, 0};
    EXPECT_EQ(tu_database_get(db, &b, &g), nullptr);
    EXPECT_EQ(dump(db), (entries{{"c", "3"}, {"a", "new"}}));

    // An unset key comes back at the end.
    tu_datum two = D("2");
    EXPECT_EQ(tu_database_set(db, &b, &two, false), 0);
    EXPECT_EQ(dump(db), (entries{{"c", "3"}, {"a", "new"}, {"b", "2"}}));

    tu_database_clear(db);
    EXPECT_EQ(tu_database_size(db), 0u);
    tu_datum k = {nullptr, 0};
    EXPECT_EQ(tu_database_first(db, &k, nullptr), nullptr);

    EXPECT_EQ(tu_database_sync(db), 0);
    EXPECT_EQ(read_file(t / ("db" + SUFFIX)), "");
    tu_database_close(db);
}

// Empty keys and values have no form in the file (a zero length ends the data), so they are
// refused when set and a later sync still writes everything else.
TEST(Database, EmptyKeysAndValuesAreRefused) {
    temp_dir t;
    std::string base = t / "db";
    tu_database *db = tu_database_open(base.c_str(), true);
    ASSERT_NE(db, nullptr);
    set_all(db, {{"k", "v"}});

    const struct {
        std::string key, value;
        bool overwrite;
    } cases[] = {
        {"", "value", false}, {"", "value", true}, {"key", "", false}, {"k", "", true}, {"", "", true},
    };
    for (const auto &c : cases) {
        tu_datum k = D(c.key), v = D(c.value);
        EXPECT_EQ(tu_database_set(db, &k, &v, c.overwrite), -1) << "'" << c.key << "' = '" << c.value << "'";
    }
    EXPECT_EQ(dump(db), (entries{{"k", "v"}}));

    EXPECT_EQ(tu_database_sync(db), 0);
    EXPECT_EQ(read_file(base + SUFFIX), rec("k") + rec("v"));
    tu_database_close(db);
}

TEST(Database, IterationWithFirstAndNext) {
    temp_dir t;
    tu_database *db = tu_database_open((t / "db").c_str(), true);
    ASSERT_NE(db, nullptr);
    set_all(db, {{"one", "1"}, {"two", "2"}, {"three", "3"}});

    // No key: the first entry, with or without its value.
    tu_datum n = {nullptr, 0}, v = {nullptr, 0};
    ASSERT_EQ(tu_database_next(db, nullptr, &n, nullptr), &n);
    EXPECT_EQ(str(n), "one");
    tu_datum_free(&n);
    EXPECT_EQ(n.data, nullptr);
    EXPECT_EQ(n.size, 0u);

    tu_datum one = D("one");
    ASSERT_EQ(tu_database_next(db, &one, &n, &v), &n);
    EXPECT_EQ(str(n), "two");
    EXPECT_EQ(str(v), "2");
    tu_datum_free(&n);
    tu_datum_free(&v);

    // The last key and an absent key have no successor; nothing is filled in.
    for (const char *k : {"three", "four", "on", "onee"}) {
        tu_datum key = D(k);
        tu_datum out = {nullptr, 0};
        EXPECT_EQ(tu_database_next(db, &key, &out, nullptr), nullptr) << k;
        EXPECT_EQ(out.data, nullptr) << k;
    }

    tu_database_clear(db);
    EXPECT_EQ(tu_database_next(db, nullptr, &n, &v), nullptr);
    tu_database_close(db);
}

// A read-only database never writes: not at sync, not at close, not even an empty file.
TEST(Database, ReadOnlyNeverWrites) {
    temp_dir t;
    std::string base = t / "db";
    const std::string bytes = rec("a") + rec("1") + rec("b") + rec("2");
    write_file(base + SUFFIX, bytes);

    tu_database *db = tu_database_open(base.c_str(), false);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dump(db), (entries{{"a", "1"}, {"b", "2"}}));

    tu_datum a = D("a"), c = D("c"), v = D("v");
    EXPECT_EQ(tu_database_set(db, &c, &v, false), -1);
    EXPECT_EQ(tu_database_set(db, &a, &v, true), -1);

    // Unset changes the memory only.
    EXPECT_EQ(tu_database_unset(db, &a), 0);
    EXPECT_EQ(dump(db), (entries{{"b", "2"}}));
    EXPECT_EQ(tu_database_sync(db), 0);
    tu_database_close(db);
    EXPECT_EQ(read_file(base + SUFFIX), bytes);

    db = tu_database_open((t / "new").c_str(), false);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tu_database_sync(db), 0);
    tu_database_close(db);
    EXPECT_FALSE(exists(t / ("new" + SUFFIX)));
    EXPECT_FALSE(exists(t / (".new" + SUFFIX + ".tmp")));
}

// A file that cannot be read opens as an empty database with a warning; its content is unknown,
// so it must not be replaced by that empty database (or anything set into it) at sync or close.
// Reading /proc/self/mem at offset 0 fails with EIO; the database file is a link to it.
TEST(Database, ReadErrorNeverReplacesTheFile) {
    temp_dir t;
    std::string base = t / "db";
    std::string file = base + SUFFIX;
    ASSERT_EQ(symlink("/proc/self/mem", file.c_str()), 0);

    std::string err = logged([&] {
        tu_database *db = tu_database_open(base.c_str(), true);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(tu_database_size(db), 0u);

        // The memory still works for this run.
        set_all(db, {{"k", "v"}});
        EXPECT_EQ(dump(db), (entries{{"k", "v"}}));

        EXPECT_EQ(tu_database_sync(db), -1);
        tu_database_close(db);
    });

    EXPECT_NE(err.find("read error. Input/output error"), std::string::npos) << err;
    EXPECT_NE(err.find("not replacing " + file), std::string::npos) << err;
    EXPECT_EQ(tu_test::link_target(file), "/proc/self/mem");
    EXPECT_FALSE(exists(t / (".db" + SUFFIX + ".tmp")));
}

// A write that fails leaves the old file as it was: the temporary file is a link to /dev/full.
TEST(Database, FailingWriteKeepsTheOldFile) {
    temp_dir t;
    std::string base = t / "db";
    const std::string old = rec("old") + rec("content");
    write_file(base + SUFFIX, old);
    ASSERT_EQ(symlink("/dev/full", (t / (".db" + SUFFIX + ".tmp")).c_str()), 0);

    std::string err = logged([&] {
        tu_database *db = tu_database_open(base.c_str(), true);
        ASSERT_NE(db, nullptr);
        set_all(db, {{"new", "content"}});
        EXPECT_EQ(tu_database_sync(db), -1);
        tu_database_close(db);
    });

    EXPECT_NE(err.find("error while writing to file. No space left on device"), std::string::npos) << err;
    EXPECT_EQ(read_file(base + SUFFIX), old);
}

// The temporary file sits beside the database file whatever the working directory. A directory in
// the database file's place makes the rename fail, which leaves the temporary file where it was
// written.
TEST(Database, TemporaryFileBesideTheDatabase) {
    temp_dir t;
    ASSERT_EQ(mkdir((t / "data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "data/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "cwd").c_str(), 0755), 0);

    const struct {
        std::string cwd, base, tmp;
    } cases[] = {
        {t / "cwd", t / "data/db", t / (std::string("data/.db") + SUFFIX + ".tmp")},
        {t.path(), "data/sub/db", t / (std::string("data/sub/.db") + SUFFIX + ".tmp")},
        {t / "data", "db2", t / (std::string("data/.db2") + SUFFIX + ".tmp")},
    };

    for (const auto &c : cases) {
        std::string err = logged([&] {
            ASSERT_EQ(chdir(c.cwd.c_str()), 0);
            tu_database *db = tu_database_open(c.base.c_str(), true);
            ASSERT_NE(db, nullptr);
            set_all(db, {{"k", "v"}});
            ASSERT_EQ(mkdir((c.base + SUFFIX).c_str(), 0755), 0);
            EXPECT_EQ(tu_database_sync(db), -1);
            tu_database_close(db);
        });
        EXPECT_NE(err.find("error while renaming file. Is a directory"), std::string::npos) << c.base << "\n" << err;
        EXPECT_EQ(read_file(c.tmp), rec("k") + rec("v")) << c.base;
    }

    // Nothing was written to a working directory.
    EXPECT_TRUE(std::filesystem::is_empty(t / "cwd"));
}

// ---- as another user ----

int report(const std::string &line) {
    tu_test::write_line(tu_test::role_fd("TU_REPORT_FD"), line);
    return 0;
}

// Opens TU_ARG_BASE for writing, sets one entry and syncs; reports the results.
int sync_role() {
    errno = 0;
    tu_database *db = tu_database_open(getenv("TU_ARG_BASE"), true);
    if (!db)
        return report(std::string("open fails ") + strerrorname_np(errno));
    tu_datum k = D("k"), v = D("v");
    int s = tu_database_set(db, &k, &v, true);
    int r = tu_database_sync(db);
    tu_database_close(db);
    return report("set " + std::to_string(s) + " sync " + std::to_string(r));
}

std::string run_as_nobody(const std::string &base) {
    tu_test::test_pipe p;
    tu_test::role_options o;
    o.env = {{"TU_ARG_BASE", base}};
    o.fds = {{"TU_REPORT_FD", p.w()}};
    o.as_nobody = true;
    pid_t pid = tu_test::spawn_role("database-sync", o);
    p.close_write();
    std::string line = tu_test::read_line(p.r());
    EXPECT_EQ(tu_test::wait_status(pid), 0);
    return line;
}

// A sync into a directory the process may not write fails and leaves the old file in place; a
// file the process may not read is an open error.
TEST(Database, UnwritableDirectoryAndUnreadableFile) {
    temp_dir t;
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    std::string base = t / "db";
    const std::string old = rec("old") + rec("content");
    write_file(base + SUFFIX, old, 0644);

    EXPECT_EQ(run_as_nobody(base), "set 0 sync -1");
    EXPECT_EQ(read_file(base + SUFFIX), old);
    EXPECT_FALSE(exists(t / (".db" + SUFFIX + ".tmp")));

    ASSERT_EQ(chmod((base + SUFFIX).c_str(), 0600), 0);
    EXPECT_EQ(run_as_nobody(base), "open fails EACCES");
    EXPECT_EQ(read_file(base + SUFFIX), old);
}

}  // namespace

static tu_test::role_dispatcher database_roles{
    {"database-sync", sync_role},
};
