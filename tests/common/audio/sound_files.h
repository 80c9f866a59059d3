#ifndef TU_TESTS_AUDIO_SOUND_FILES_H
#define TU_TESTS_AUDIO_SOUND_FILES_H

// Sound files made by the tests through libsndfile, and files made byte by byte.

#include <sndfile.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tu_test {

// A 16-bit test value for frame k, channel c: every bit pattern occurs, neighbours differ.
inline int16_t sample16(int64_t k, unsigned c) {
    return (int16_t) (uint16_t) ((k * 1237 + c * 4099 + 17) & 0xffff);
}

// The same value in the top half of a 32-bit word.
inline int32_t sample32(int64_t k, unsigned c) {
    return (int32_t) ((uint32_t) (uint16_t) sample16(k, c) << 16);
}

struct sound_file_options {
    const int *channel_map = nullptr;  // libsndfile SF_CHANNEL_MAP_* values, one per channel
    const char *title = nullptr;
    const char *artist = nullptr;
    const char *comment = nullptr;
    bool zeros = false;                // silence instead of the test values (fast for big files)
};

// Writes frames frames of sample32() (or zeros) through sf_writef_int. False when libsndfile
// refuses.
inline bool write_sound_file(const std::string &path, int format, unsigned channels, int64_t frames,
                             const sound_file_options &o = {}, int rate = 44100) {
    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    sfi.samplerate = rate;
    sfi.channels = (int) channels;
    sfi.format = format;

    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &sfi);
    if (!sf)
        return false;

    bool ok = true;
    if (o.channel_map)
    {
        // The result of this command means nothing; a refusal shows in the error state.
        sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, (void *) o.channel_map, (int) (sizeof(int) * channels));
        ok = sf_error(sf) == SF_ERR_NO_ERROR;
    }
    if (o.title)
        sf_set_string(sf, SF_STR_TITLE, o.title);
    if (o.artist)
        sf_set_string(sf, SF_STR_ARTIST, o.artist);
    if (o.comment)
        sf_set_string(sf, SF_STR_COMMENT, o.comment);

    constexpr int64_t BLOCK = 65536;
    std::vector<int> buf((size_t) (BLOCK * channels));
    for (int64_t done = 0; ok && done < frames; done += BLOCK) {
        int64_t n = std::min(BLOCK, frames - done);
        for (int64_t k = 0; k < n; k++)
            for (unsigned c = 0; c < channels; c++)
                buf[(size_t) (k * channels + c)] = o.zeros ? 0 : sample32(done + k, c);
        ok = sf_writef_int(sf, buf.data(), n) == n;
    }

    return sf_close(sf) == 0 && ok;
}

// Writes raw bytes (A-law, mu-law data) through sf_write_raw.
inline bool write_raw_sound_file(const std::string &path, int format, unsigned channels,
                                 const std::vector<uint8_t> &data) {
    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    sfi.samplerate = 8000;
    sfi.channels = (int) channels;
    sfi.format = format;

    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &sfi);
    if (!sf)
        return false;
    bool ok = sf_write_raw(sf, data.data(), (sf_count_t) data.size()) == (sf_count_t) data.size();
    return sf_close(sf) == 0 && ok;
}

inline bool write_bytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline std::string le16(unsigned v) { return {(char) (v & 0xff), (char) ((v >> 8) & 0xff)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline std::string be32(uint32_t v) {
    return {(char) (v >> 24), (char) ((v >> 16) & 0xff), (char) ((v >> 8) & 0xff), (char) (v & 0xff)};
}

// A canonical PCM WAV header whose data chunk claims data_length bytes, followed by body.
inline std::string wav_bytes(uint32_t data_length, const std::string &body, unsigned channels = 2,
                             unsigned bits = 16, uint32_t rate = 8000) {
    unsigned block_align = channels * bits / 8;
    return "RIFF" + le32(36 + data_length) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(channels) +
           le32(rate) + le32(rate * block_align) + le16(block_align) + le16(bits) + "data" +
           le32(data_length) + body;
}

// An AU header (16-bit linear PCM) whose data claims data_length bytes, followed by body.
inline std::string au_bytes(uint32_t data_length, const std::string &body, unsigned channels = 2,
                            uint32_t rate = 8000) {
    return ".snd" + be32(24) + be32(data_length) + be32(3) + be32(rate) + be32(channels) + body;
}

// A FLAC stream of nothing but its STREAMINFO block, which promises total_frames frames.
inline std::string flac_header_bytes(uint64_t total_frames, unsigned channels, unsigned bits,
                                     uint32_t rate = 48000) {
    std::string si;
    si += std::string("\x10\x00\x10\x00", 4);  // minimum and maximum block size: 4096
    si += std::string(6, '\0');         // minimum and maximum frame size: unknown
    uint64_t v = ((uint64_t) rate << 44) | ((uint64_t) (channels - 1) << 41) |
                 ((uint64_t) (bits - 1) << 36) | (total_frames & ((1ULL << 36) - 1));
    for (int s = 56; s >= 0; s -= 8)
        si += (char) ((v >> s) & 0xff);
    si += std::string(16, '\0');        // MD5 of the audio: unknown
    return std::string("fLaC") + '\x80' + '\0' + '\0' + (char) si.size() + si;
}

} // namespace tu_test

#endif
