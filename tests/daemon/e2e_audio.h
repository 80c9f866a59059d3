#ifndef TU_TESTS_DAEMON_E2E_AUDIO_H
#define TU_TESTS_DAEMON_E2E_AUDIO_H

// Audio helpers of the end-to-end tests that play stereo S16LE into the clocked file sink and
// read back the file it writes.

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "daemon_test_process.h"

namespace tu_daemon_e2e {

constexpr size_t S16_STEREO_FRAME = 4;

// A stereo S16LE tone of hz at rate that never holds a zero sample, so that its start and end are
// found in the rendered output by the silence around it: left l_mid + l_amp sin, right -r_mid -
// r_amp sin.
inline std::string s16_stereo_tone(size_t frames, unsigned rate, double hz, int l_mid, int l_amp, int r_mid,
                                   int r_amp) {
    std::string s(frames * S16_STEREO_FRAME, '\0');
    for (size_t i = 0; i < frames; i++) {
        const double v = sin(2.0 * M_PI * hz * (double) i / rate);
        const int16_t l = (int16_t) (l_mid + lround(l_amp * v));
        const int16_t r = (int16_t) (-r_mid - lround(r_amp * v));
        memcpy(&s[i * S16_STEREO_FRAME], &l, 2);
        memcpy(&s[i * S16_STEREO_FRAME + 2], &r, 2);
    }
    return s;
}

// The start of the first stereo S16 frame that is not silent, or npos.
inline size_t sound_start(const std::string &s) {
    size_t start = 0;
    while (start < s.size() && s[start] == 0)
        start++;
    return start == s.size() ? std::string::npos : start - start % S16_STEREO_FRAME;
}

inline bool is_silent(const std::string &s, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++)
        if (s[i] != 0)
            return false;
    return true;
}

// Polls the file until it is larger than size (the sink writes at the pace of the clock).
inline std::string read_grown_past(const std::string &fn, size_t size) {
    for (int i = 0; i < HANG_GUARD_MS / 10; i++) {
        std::string s = tu_test::read_file(fn);
        if (s != "<missing>" && s.size() > size)
            return s;
        usleep(10000);
    }
    ADD_FAILURE() << fn << " does not grow past " << size << " bytes";
    return tu_test::read_file(fn);
}

} // namespace tu_daemon_e2e

#endif
