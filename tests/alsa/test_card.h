#ifndef TU_TESTS_ALSA_TEST_CARD_H
#define TU_TESTS_ALSA_TEST_CARD_H

// The ALSA test card for tests: tu_test_card_install() writes, once per process, an ALSA
// configuration that defines the PCM "tutest" and its control device (same name and arguments,
// see tutest-ctl.cc) on the plugins built from tests/fixtures/alsa, and points alsa-lib at it
// (after the system's own alsa.conf, so that "plug:" and the other standard names still exist).
// The card's parameters are the PCM's arguments:
//
//   tutest:FILE=/tmp/x.raw,FORMATS=S16_LE|FLOAT_LE,RATES=44100|48000,CHANNELS_MIN=2,...
//
// FILE (required), FORMATS ("S16_LE"), RATES (a list; empty means RATE_MIN..RATE_MAX), RATE_MIN
// (8000), RATE_MAX (192000), CHANNELS_MIN (1), CHANNELS_MAX (8), PERIOD_BYTES_MIN (64),
// PERIOD_BYTES_MAX (1048576), BUFFER_BYTES_MIN (128), BUFFER_BYTES_MAX (4194304), PERIODS_MIN (2),
// PERIODS_MAX (1024), ACCESS ("mmap" or "rw"), COMMIT_PERIOD_BYTES_MIN (0). See tutest-pcm.cc for
// how the card behaves.
//
// "tutestcard:N" is a plain card of S16_LE stereo at 48 kHz playing into reserved.raw in that
// directory, which the device reservation names after card N.
//
// tu_test_card_count_as_card(true) makes the card count as a sound card for the rules that
// treat plugin PCMs differently (timer scheduling, rewinds), through the environment variable
// OMBRIX_ALSA_TEST_CARD_PCM.

#include <stdlib.h>
#include <unistd.h>

#include <alsa/asoundlib.h>

#include <fstream>
#include <string>

#ifndef TU_ALSA_TEST_CARD
#error "TU_ALSA_TEST_CARD must name the test card plugin"
#endif

// The directory holding the configuration; tests may put their audio files there too. Every call
// points alsa-lib at the configuration again, in case another test of the process pointed it
// elsewhere.
inline const std::string &tu_test_card_install() {
    static std::string config_path;
    static const std::string dir = [] {
        std::string tmpl = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
        tmpl += "/ombrix-alsa-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        std::string conf = tmpl + "/asound.conf";
        std::ofstream f(conf);
        // The control device takes the PCM's arguments (and ignores them), so that the PCM's own
        // name opens it.
        const char *args =
            "  @args [ FILE FORMATS RATES RATE_MIN RATE_MAX CHANNELS_MIN CHANNELS_MAX\n"
            "          PERIOD_BYTES_MIN PERIOD_BYTES_MAX BUFFER_BYTES_MIN BUFFER_BYTES_MAX\n"
            "          PERIODS_MIN PERIODS_MAX ACCESS COMMIT_PERIOD_BYTES_MIN ]\n"
            "  @args.FILE { type string default \"\" }\n"
            "  @args.FORMATS { type string default \"S16_LE\" }\n"
            "  @args.RATES { type string default \"\" }\n"
            "  @args.RATE_MIN { type integer default 8000 }\n"
            "  @args.RATE_MAX { type integer default 192000 }\n"
            "  @args.CHANNELS_MIN { type integer default 1 }\n"
            "  @args.CHANNELS_MAX { type integer default 8 }\n"
            "  @args.PERIOD_BYTES_MIN { type integer default 64 }\n"
            "  @args.PERIOD_BYTES_MAX { type integer default 1048576 }\n"
            "  @args.BUFFER_BYTES_MIN { type integer default 128 }\n"
            "  @args.BUFFER_BYTES_MAX { type integer default 4194304 }\n"
            "  @args.PERIODS_MIN { type integer default 2 }\n"
            "  @args.PERIODS_MAX { type integer default 1024 }\n"
            "  @args.ACCESS { type string default \"mmap\" }\n"
            "  @args.COMMIT_PERIOD_BYTES_MIN { type integer default 0 }\n";
        f << "pcm_type.tutest { lib \"" TU_ALSA_TEST_CARD "\" }\n"
             "ctl_type.tutest { lib \"" TU_ALSA_TEST_CARD "\" }\n"
             "pcm.tutest {\n"
          << args
          << "  type tutest\n"
             "  file $FILE\n"
             "  formats $FORMATS\n"
             "  rates $RATES\n"
             "  rate_min $RATE_MIN\n"
             "  rate_max $RATE_MAX\n"
             "  channels_min $CHANNELS_MIN\n"
             "  channels_max $CHANNELS_MAX\n"
             "  period_bytes_min $PERIOD_BYTES_MIN\n"
             "  period_bytes_max $PERIOD_BYTES_MAX\n"
             "  buffer_bytes_min $BUFFER_BYTES_MIN\n"
             "  buffer_bytes_max $BUFFER_BYTES_MAX\n"
             "  periods_min $PERIODS_MIN\n"
             "  periods_max $PERIODS_MAX\n"
             "  access $ACCESS\n"
             "  commit_period_bytes_min $COMMIT_PERIOD_BYTES_MIN\n"
             "}\n"
             "ctl.tutest {\n"
          << args
          << "  type tutest\n"
             "}\n"
             // A card by number, as "tutestcard:7": the number gives the device its reservation
             // name ("Audio7"); it plays into reserved.raw beside this configuration.
             "pcm.tutestcard {\n"
             "  @args [ CARD ]\n"
             "  @args.CARD { type integer default 0 }\n"
             "  type tutest\n"
             "  file \""
          << tmpl << "/reserved.raw\"\n"
             "  formats \"S16_LE\"\n"
             "  rates \"48000\"\n"
             "  channels_min 2\n"
             "  channels_max 2\n"
             "}\n";
        f.close();
        config_path = std::string(snd_config_topdir()) + "/alsa.conf:" + conf;
        return tmpl;
    }();
    const char *now = getenv("ALSA_CONFIG_PATH");
    if (!now || config_path != now) {
        setenv("ALSA_CONFIG_PATH", config_path.c_str(), 1);
        snd_config_update_free_global();
    }
    return dir;
}

// "tutest:FILE=<file>[,<args>]".
inline std::string tu_test_card_device(const std::string &file, const std::string &args = "") {
    tu_test_card_install();
    return "tutest:FILE=" + file + (args.empty() ? "" : "," + args);
}

inline void tu_test_card_count_as_card(bool on) {
    if (on)
        setenv("OMBRIX_ALSA_TEST_CARD_PCM", "tutest", 1);
    else
        unsetenv("OMBRIX_ALSA_TEST_CARD_PCM");
}

#endif
