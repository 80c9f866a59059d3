#ifndef TU_TOOLS_TUCAT_ARGS_H
#define TU_TOOLS_TUCAT_ARGS_H

// The command line of tucat: the mode its program name implies, the options, the help and version
// texts, and the choice of the file format a recording is written in. Nothing here talks to a
// server, so all of it can be checked without one.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <tunra/channelmap.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>
#include <tunra/volume.h>

// The values are fixed.
enum tu_tucat_mode {
    TU_TUCAT_RECORD = 0,
    TU_TUCAT_PLAYBACK = 1,
};

// What the command line asks for. Strings point into argv.
struct tu_tucat_args {
    tu_tucat_mode mode = TU_TUCAT_PLAYBACK;
    // Raw PCM through standard input or output; false: a sound file through libsndfile.
    bool raw = true;
    tu_sample_spec sample_spec = {TU_SAMPLE_S16LE, 44100, 2};
    bool sample_spec_set = false;
    tu_channel_map channel_map = {};
    bool channel_map_set = false;
    tu_volume_t volume = TU_VOLUME_NORM;
    bool volume_set = false;
    // Stream flags the options ask for.
    bool fix_format = false, fix_rate = false, fix_channels = false;
    bool no_remap = false, no_remix = false, passthrough = false;
    // 0: not given.
    uint32_t latency = 0, process_time = 0;
    uint32_t latency_msec = 0, process_time_msec = 0;
    // libsndfile major format for recording; -1: none given.
    int file_format = -1;
    const char *device = nullptr, *server = nullptr;
    // The one non-option argument, or null.
    const char *filename = nullptr;
    bool verbose = false;
};

enum tu_tucat_parse_result {
    TU_TUCAT_PARSE_RUN,          // start up and run
    TU_TUCAT_PARSE_HELP,         // print the help, exit 0
    TU_TUCAT_PARSE_VERSION,      // print the version, exit 0
    TU_TUCAT_PARSE_LIST_FORMATS, // print the file formats, exit 0
    TU_TUCAT_PARSE_FAIL,         // *error (empty when getopt has already complained), exit 1
};

// The mode and raw flag that a program called progname (a file name without directories) starts
// in: the first of "play", "record", "cat", "rec" or "mon" that progname contains decides.
void tu_tucat_mode_from_name(const char *progname, tu_tucat_mode *mode, bool *raw);

// Parses argv (getopt_long, which may reorder argv) after the mode has been set from the program
// name. Client and stream names and --property go into proplist (as "application.name",
// "media.name" and the given key). A failure leaves the message to log in *error. Resets getopt's
// state first, so it may be called more than once in a process.
tu_tucat_parse_result tu_tucat_parse(int argc, char *argv[], tu_tucat_args *a, tu_proplist *proplist,
                                     std::string *error);

// The libsndfile major format a recording into filename (null: standard output) is written in:
// file_format when above 0, else the format named by the text after the last "." of filename,
// else WAV. A WAV recording that cannot describe its channels (more than 2, or a map other than
// mono or front-left/front-right) becomes WAVEX. cm may be null (no map given).
int tu_tucat_record_format(const char *filename, int file_format, const tu_sample_spec *ss,
                           const tu_channel_map *cm);

// The help text for a program called progname.
std::string tu_tucat_help(const char *progname);

// The version text.
std::string tu_tucat_version();

#endif
