// tuctl's sample actions on the command line: upload-sample with and without a name (the default
// name is the file's name up to its first dot), play-sample with and without a sink, and their
// refusals.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tuctl-args.h"

namespace {

// Feeds word lists to tu_tuctl_parse as if typed after "tuctl" and checks the outcome, the chosen
// action and its arguments, or the error text. A parsed record holds everything from one run, and
// its storage keeps the words alive for as long as the result is examined. Each command line gets
// a fresh record, so nothing carries over between runs.
struct parsed {
    tu_tuctl_parse_result result;
    tu_tuctl_args args;
    std::string error;
    std::vector<std::string> storage;
};

void parse(const std::vector<std::string> &words, parsed *p) {
    p->storage = {"tuctl"};
    p->storage.insert(p->storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // The pointers are taken only once storage is complete, since adding a string later could move
    // the others and leave argv dangling. The closing null is not counted: two words give argc 3
    // and four argv entries.
    for (auto &s : p->storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    p->result = tu_tuctl_parse((int) p->storage.size(), argv.data(), &p->args, &p->error);
}

TEST(TuctlSampleArgs, Upload) {
    struct {
        std::vector<std::string> words;
        const char *file, *name, *default_name;
    } cases[] = {
        {{"upload-sample", "/a/b.c/bell.wav"}, "/a/b.c/bell.wav", nullptr, "bell"},
        {{"upload-sample", "bell.x.wav"}, "bell.x.wav", nullptr, "bell"},
        {{"upload-sample", "dir/noext"}, "dir/noext", nullptr, "noext"},
        {{"upload-sample", "bell.wav", "ding"}, "bell.wav", "ding", ""},
    };
    for (const auto &c : cases) {
        parsed p;
        parse(c.words, &p);
        SCOPED_TRACE(c.words[1]);
        ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN) << p.error;
        EXPECT_EQ(p.args.action, TU_TUCTL_UPLOAD_SAMPLE);
        EXPECT_STREQ(p.args.sample_file, c.file);
        // EXPECT_STREQ treats two null pointers as equal, so a null name in the table demands that
        // no name was given. For "/a/b.c/bell.wav" the dot in the directory is ignored and the
        // default is "bell".
        EXPECT_STREQ(p.args.sample_name, c.name);
        if (c.default_name) {
            EXPECT_EQ(p.args.default_sample_name, c.default_name);
        }
    }
}

TEST(TuctlSampleArgs, PlayRemoveAndRefusals) {
    parsed p;
    parse({"play-sample", "bell", "out"}, &p);
    ASSERT_EQ(p.result, TU_TUCTL_PARSE_RUN);
    EXPECT_EQ(p.args.action, TU_TUCTL_PLAY_SAMPLE);
    EXPECT_STREQ(p.args.sample_name, "bell");
    EXPECT_STREQ(p.args.sink_name, "out");

    parsed q;
    parse({"play-sample", "bell"}, &q);
    ASSERT_EQ(q.result, TU_TUCTL_PARSE_RUN);
    EXPECT_EQ(q.args.sink_name, nullptr);

    struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{"upload-sample"}, "Please specify a sample file to load"},
        {{"upload-sample", "a.wav", "a", "b"}, "Please specify a sample file to load"},
        {{"play-sample"}, "You have to specify a sample name to play"},
        {{"remove-sample", "a", "b"}, "You have to specify a sample name to remove"},
    };
    // Both too few and too many words are refused, and upload-sample gives the same message for
    // each.
    for (const auto &c : cases) {
        parsed r;
        parse(c.words, &r);
        EXPECT_EQ(r.result, TU_TUCTL_PARSE_FAIL);
        EXPECT_EQ(r.error, c.error);
    }
}

} // namespace
