#ifndef TU_TOOLS_TUCTL_ARGS_H
#define TU_TOOLS_TUCTL_ARGS_H

// The command line of tuctl: options, the action word and its arguments, the volume texts, and
// the pure arithmetic of relative volumes. Nothing here talks to a server, so all of it can be
// checked without one.

#include <stdint.h>

#include <string>
#include <vector>

#include <tunra/format.h>
#include <tunra/volume.h>

// The tool's actions; the values are fixed.
enum tu_tuctl_action {
    TU_TUCTL_NONE = 0,
    TU_TUCTL_EXIT = 1,
    TU_TUCTL_STAT = 2,
    TU_TUCTL_INFO = 3,
    TU_TUCTL_UPLOAD_SAMPLE = 4,
    TU_TUCTL_PLAY_SAMPLE = 5,
    TU_TUCTL_REMOVE_SAMPLE = 6,
    TU_TUCTL_LIST = 7,
    TU_TUCTL_MOVE_SINK_INPUT = 8,
    TU_TUCTL_MOVE_SOURCE_OUTPUT = 9,
    TU_TUCTL_LOAD_MODULE = 10,
    TU_TUCTL_UNLOAD_MODULE = 11,
    TU_TUCTL_SUSPEND_SINK = 12,
    TU_TUCTL_SUSPEND_SOURCE = 13,
    TU_TUCTL_SET_CARD_PROFILE = 14,
    TU_TUCTL_SET_SINK_PORT = 15,
    TU_TUCTL_SET_SOURCE_PORT = 16,
    TU_TUCTL_SET_SINK_VOLUME = 17,
    TU_TUCTL_SET_SOURCE_VOLUME = 18,
    TU_TUCTL_SET_SINK_INPUT_VOLUME = 19,
    TU_TUCTL_SET_SOURCE_OUTPUT_VOLUME = 20,
    TU_TUCTL_SET_SINK_MUTE = 21,
    TU_TUCTL_SET_SOURCE_MUTE = 22,
    TU_TUCTL_SET_SINK_INPUT_MUTE = 23,
    TU_TUCTL_SET_SOURCE_OUTPUT_MUTE = 24,
    TU_TUCTL_SET_SINK_FORMATS = 25,
    TU_TUCTL_SUBSCRIBE = 26,
};

// Volume flags: the unit in the low four bits, the direction in bit 4.
enum tu_tuctl_volume_flags {
    TU_TUCTL_VOL_UINT = 0,
    TU_TUCTL_VOL_PERCENT = 1,
    TU_TUCTL_VOL_LINEAR = 2,
    TU_TUCTL_VOL_DECIBEL = 3,
    TU_TUCTL_VOL_ABSOLUTE = 0,
    TU_TUCTL_VOL_RELATIVE = 0x10,
};
#define TU_TUCTL_VOL_UNIT_MASK 0x0fU

// What the command line asks for. Strings point into argv.
struct tu_tuctl_args {
    tu_tuctl_action action = TU_TUCTL_NONE;
    bool short_form = false;
    const char *list_type = nullptr; // null: every listing
    const char *server = nullptr;
    std::string client_name;         // UTF-8; empty when not given
    const char *sample_name = nullptr, *sink_name = nullptr, *source_name = nullptr;
    // upload-sample: the sound file, and the sample's name when none was given (sample_name is then
    // null).
    const char *sample_file = nullptr;
    std::string default_sample_name;
    const char *card_name = nullptr, *profile_name = nullptr, *port_name = nullptr;
    const char *module_name = nullptr;
    std::string module_args;
    bool module_args_given = false; // false: the module gets null arguments
    uint32_t module_index = UINT32_MAX;
    uint32_t sink_input_idx = UINT32_MAX, source_output_idx = UINT32_MAX;
    uint32_t sink_index_formats = UINT32_MAX;
    const char *formats = nullptr;
    bool suspend = false, mute = false;
    // The mute word was "toggle": the object's current mute is fetched and inverted.
    bool mute_toggle = false;
    tu_volume_t volume = 0;
    unsigned volume_flags = 0;
};

enum tu_tuctl_parse_result {
    TU_TUCTL_PARSE_RUN,  // connect and perform the action
    TU_TUCTL_PARSE_HELP, // print the help, exit 0
    TU_TUCTL_PARSE_VERSION,
    TU_TUCTL_PARSE_FAIL, // *error (may be empty when getopt has already complained), exit 1
};

// The name a sample uploaded from file is given by default: the file name without directories, up
// to (not including) its first ".".
std::string tu_tuctl_default_sample_name(const char *file);

// Parses argv with getopt_long (which may reorder argv). A failure leaves the message to log in
// *error. Resets getopt's state first, so it may be called more than once in a process.
tu_tuctl_parse_result tu_tuctl_parse(int argc, char *argv[], tu_tuctl_args *a, std::string *error);

// A volume text: 0 with *volume and *flags set, or -1 with the message in *error.
int tu_tuctl_parse_volume(const char *text, tu_volume_t *volume, unsigned *flags, std::string *error);

// The volume that a relative change of (volume, flags) makes of current (Integer and percent
// units: one channel, the average moved by the change; linear and decibel: every channel scaled).
tu_cvolume tu_tuctl_relative_volume(const tu_cvolume &current, tu_volume_t volume, unsigned flags);

// The formats of a semicolon-separated list. On a piece that does not parse, everything parsed so
// far is freed, *out is left empty and *bad holds the piece; returns -1.
int tu_tuctl_parse_formats(const char *text, std::vector<tu_format_info *> *out, std::string *bad);

// The help text for a program called progname.
std::string tu_tuctl_help(const char *progname);

// The version text.
std::string tu_tuctl_version();

#endif
