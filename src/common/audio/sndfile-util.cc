/*
 * Bridges libsndfile and the program's own audio types: it opens files, translates sample formats
 * and channel maps in both directions, copies tags into a property list, picks frame readers and
 * writers, and finds container formats by name. The sample-spec functions must run before a reader
 * or writer is picked, because they settle ss on one of the few in-memory formats the pickers
 * accept. File facts are queried from the open handle through sf_command on each call, so nothing
 * is kept here between calls.
 */
#include "audio/sndfile-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include <tunra/utf8.h>
#include <tunra/xmalloc.h>

#include "runtime/core-error.h"
#include "runtime/fdutil.h"
#include "runtime/log.h"
#include "runtime/macros.h"

namespace {

// libsndfile's channel-map values, indexed by value, as our positions. Its plain LEFT, RIGHT and
// CENTER mean the front ones. Values past TOP_REAR_CENTER (the ambisonic ones) have no position.
constexpr tu_channel_position_t from_sf_position[] = {
    TU_CHANNEL_POSITION_INVALID,               // SF_CHANNEL_MAP_INVALID
    TU_CHANNEL_POSITION_MONO,                  // SF_CHANNEL_MAP_MONO
    TU_CHANNEL_POSITION_FRONT_LEFT,            // SF_CHANNEL_MAP_LEFT
    TU_CHANNEL_POSITION_FRONT_RIGHT,           // SF_CHANNEL_MAP_RIGHT
    TU_CHANNEL_POSITION_FRONT_CENTER,          // SF_CHANNEL_MAP_CENTER
    TU_CHANNEL_POSITION_FRONT_LEFT,            // SF_CHANNEL_MAP_FRONT_LEFT
    TU_CHANNEL_POSITION_FRONT_RIGHT,           // SF_CHANNEL_MAP_FRONT_RIGHT
    TU_CHANNEL_POSITION_FRONT_CENTER,          // SF_CHANNEL_MAP_FRONT_CENTER
    TU_CHANNEL_POSITION_REAR_CENTER,           // SF_CHANNEL_MAP_REAR_CENTER
    TU_CHANNEL_POSITION_REAR_LEFT,             // SF_CHANNEL_MAP_REAR_LEFT
    TU_CHANNEL_POSITION_REAR_RIGHT,            // SF_CHANNEL_MAP_REAR_RIGHT
    TU_CHANNEL_POSITION_LFE,                   // SF_CHANNEL_MAP_LFE
    TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,  // SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER
    TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER, // SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER
    TU_CHANNEL_POSITION_SIDE_LEFT,             // SF_CHANNEL_MAP_SIDE_LEFT
    TU_CHANNEL_POSITION_SIDE_RIGHT,            // SF_CHANNEL_MAP_SIDE_RIGHT
    TU_CHANNEL_POSITION_TOP_CENTER,            // SF_CHANNEL_MAP_TOP_CENTER
    TU_CHANNEL_POSITION_TOP_FRONT_LEFT,        // SF_CHANNEL_MAP_TOP_FRONT_LEFT
    TU_CHANNEL_POSITION_TOP_FRONT_RIGHT,       // SF_CHANNEL_MAP_TOP_FRONT_RIGHT
    TU_CHANNEL_POSITION_TOP_FRONT_CENTER,      // SF_CHANNEL_MAP_TOP_FRONT_CENTER
    TU_CHANNEL_POSITION_TOP_REAR_LEFT,         // SF_CHANNEL_MAP_TOP_REAR_LEFT
    TU_CHANNEL_POSITION_TOP_REAR_RIGHT,        // SF_CHANNEL_MAP_TOP_REAR_RIGHT
    TU_CHANNEL_POSITION_TOP_REAR_CENTER,       // SF_CHANNEL_MAP_TOP_REAR_CENTER
};
// Ties the table's length to the range check in tu_sndfile_read_channel_map, which lets values up
// to TOP_REAR_CENTER index it. The assertion sees only the length; the order of the entries has to
// be kept by hand.
static_assert(TU_ELEMENTSOF(from_sf_position) == SF_CHANNEL_MAP_TOP_REAR_CENTER + 1);

// Our positions as libsndfile values; SF_CHANNEL_MAP_INVALID for the AUX positions. A front
// position is written as the front value, never as the plain LEFT, RIGHT or CENTER.
constexpr int to_sf_position(tu_channel_position_t p) {
    switch (p) {
    case TU_CHANNEL_POSITION_MONO: return SF_CHANNEL_MAP_MONO;
    case TU_CHANNEL_POSITION_FRONT_LEFT: return SF_CHANNEL_MAP_FRONT_LEFT;
    case TU_CHANNEL_POSITION_FRONT_RIGHT: return SF_CHANNEL_MAP_FRONT_RIGHT;
    case TU_CHANNEL_POSITION_FRONT_CENTER: return SF_CHANNEL_MAP_FRONT_CENTER;
    case TU_CHANNEL_POSITION_REAR_CENTER: return SF_CHANNEL_MAP_REAR_CENTER;
    case TU_CHANNEL_POSITION_REAR_LEFT: return SF_CHANNEL_MAP_REAR_LEFT;
    case TU_CHANNEL_POSITION_REAR_RIGHT: return SF_CHANNEL_MAP_REAR_RIGHT;
    case TU_CHANNEL_POSITION_LFE: return SF_CHANNEL_MAP_LFE;
    case TU_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER;
    case TU_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER;
    case TU_CHANNEL_POSITION_SIDE_LEFT: return SF_CHANNEL_MAP_SIDE_LEFT;
    case TU_CHANNEL_POSITION_SIDE_RIGHT: return SF_CHANNEL_MAP_SIDE_RIGHT;
    case TU_CHANNEL_POSITION_TOP_CENTER: return SF_CHANNEL_MAP_TOP_CENTER;
    case TU_CHANNEL_POSITION_TOP_FRONT_LEFT: return SF_CHANNEL_MAP_TOP_FRONT_LEFT;
    case TU_CHANNEL_POSITION_TOP_FRONT_RIGHT: return SF_CHANNEL_MAP_TOP_FRONT_RIGHT;
    case TU_CHANNEL_POSITION_TOP_FRONT_CENTER: return SF_CHANNEL_MAP_TOP_FRONT_CENTER;
    case TU_CHANNEL_POSITION_TOP_REAR_LEFT: return SF_CHANNEL_MAP_TOP_REAR_LEFT;
    case TU_CHANNEL_POSITION_TOP_REAR_RIGHT: return SF_CHANNEL_MAP_TOP_REAR_RIGHT;
    case TU_CHANNEL_POSITION_TOP_REAR_CENTER: return SF_CHANNEL_MAP_TOP_REAR_CENTER;
    // Catches whatever has no case above, TU_CHANNEL_POSITION_INVALID included;
    // tu_sndfile_write_channel_map turns this value into a refusal.
    default: return SF_CHANNEL_MAP_INVALID;
    }
}

// libsndfile's frame functions take typed buffers; ours take the chunk's bytes.
sf_count_t readf_short(SNDFILE *sf, void *d, sf_count_t n) { return sf_readf_short(sf, static_cast<short *>(d), n); }
sf_count_t readf_int(SNDFILE *sf, void *d, sf_count_t n) { return sf_readf_int(sf, static_cast<int *>(d), n); }
sf_count_t readf_float(SNDFILE *sf, void *d, sf_count_t n) { return sf_readf_float(sf, static_cast<float *>(d), n); }

sf_count_t writef_short(SNDFILE *sf, const void *d, sf_count_t n) {
    return sf_writef_short(sf, static_cast<const short *>(d), n);
}
sf_count_t writef_int(SNDFILE *sf, const void *d, sf_count_t n) {
    return sf_writef_int(sf, static_cast<const int *>(d), n);
}
sf_count_t writef_float(SNDFILE *sf, const void *d, sf_count_t n) {
    return sf_writef_float(sf, static_cast<const float *>(d), n);
}

// Text from tu_utf8_filter is released with tu_xfree, so the default delete of unique_ptr would be
// the wrong deallocator.
struct xfree_deleter {
    void operator()(char *p) const { tu_xfree(p); }
};

// Sets key to the UTF-8-filtered copy of value.
void set_filtered(tu_proplist *p, const char *key, const char *value) {
    std::unique_ptr<char, xfree_deleter> t(tu_utf8_filter(value));
    // Without a filtered copy the property keeps whatever p held before.
    if (t)
        tu_proplist_sets(p, key, t.get());
}

} // namespace

SNDFILE *tu_sndfile_open_read(const char *fname, bool willneed, SF_INFO *sfi) {
    tu_assert(fname);
    tu_assert(sfi);

    int fd = tu_open_cloexec(fname, O_RDONLY, 0);
    if (fd < 0) {
        tu_log_error("Failed to open file %s: %s", fname, tu_cstrerror(errno));
        return nullptr;
    }

    // Offset 0 with length 0 covers the whole file. The advice is only a hint, so a failure is
    // passed over; posix_fadvise returns its error number and does not set errno.
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0)
        tu_log_debug("POSIX_FADV_SEQUENTIAL succeeded.");
    if (willneed && posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED) == 0)
        tu_log_debug("POSIX_FADV_WILLNEED succeeded.");

    // libsndfile closes the descriptor when it cannot open the file, whatever close_desc says, so
    // closing it here as well would close whatever descriptor another thread got under that
    // number in the meantime.
    memset(sfi, 0, sizeof(*sfi));
    // For SFM_READ the format field must be zero on entry, hence the memset above; libsndfile then
    // detects the container and fills sfi. SF_TRUE hands fd over, so a later sf_close closes it as
    // well.
    SNDFILE *sf = sf_open_fd(fd, SFM_READ, sfi, SF_TRUE);
    if (!sf) {
        tu_log_error("Failed to open file %s", fname);
        return nullptr;
    }

    return sf;
}

int tu_sndfile_read_sample_spec(SNDFILE *sf, tu_sample_spec *ss) {
    SF_INFO sfi;

    tu_assert(sf);
    tu_assert(ss);

    memset(&sfi, 0, sizeof(sfi));
    // This command returns 0 on success, unlike the channel-map query further down, where 0 means
    // there is no map.
    if (sf_command(sf, SFC_GET_CURRENT_SF_INFO, &sfi, sizeof(sfi)) != 0) {
        tu_log_error("sndfile: %s", sf_strerror(sf));
        return -1;
    }

    // The mask drops the container and byte-order bits and leaves the sample coding: SF_FORMAT_WAV
    // | SF_FORMAT_PCM_16 is 0x010002, which becomes 0x0002. Byte order needs no case, since
    // libsndfile delivers native-endian samples.
    switch (sfi.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_U8:
        ss->format = TU_SAMPLE_S16NE;
        break;

    // 24-bit samples have no frame reader of their own: libsndfile hands them over as 32-bit
    // words, the sample in the top three bytes.
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        ss->format = TU_SAMPLE_S32NE;
        break;

    // Companded samples stay encoded at one byte each. Because ss names them as such,
    // tu_sndfile_readf_function returns null and the caller reads bytes.
    case SF_FORMAT_ULAW:
        ss->format = TU_SAMPLE_ULAW;
        break;

    case SF_FORMAT_ALAW:
        ss->format = TU_SAMPLE_ALAW;
        break;

    // Floating-point, ADPCM, Vorbis and other codings are left to libsndfile to decode or convert
    // through sf_readf_float.
    default:
        ss->format = TU_SAMPLE_FLOAT32NE;
        break;
    }

    // A header may claim any count. The channel field of ss is 8 bits wide: 258 channels must not
    // pass as 2, or the frame reader would write 129 times the frames the buffer was sized for.
    ss->rate = sfi.samplerate > 0 ? (uint32_t) sfi.samplerate : 0;
    ss->channels = sfi.channels > 0 && sfi.channels <= (int) TU_CHANNELS_MAX ? (uint8_t) sfi.channels : 0;

    // By now ss has been overwritten, so after -1 from here its contents must not be used.
    if (!tu_sample_spec_valid(ss))
        return -1;

    return 0;
}

int tu_sndfile_write_sample_spec(SF_INFO *sfi, tu_sample_spec *ss) {
    tu_assert(sfi);
    tu_assert(ss);

    sfi->samplerate = (int) ss->rate;
    sfi->channels = (int) ss->channels;

    // Has to precede the byte-order helpers and the switch, which expect a real format value. The
    // rate and channel count in sfi are already set when this refuses.
    if (ss->format < 0 || ss->format >= TU_SAMPLE_MAX)
        return -1;

    // The file's byte order is taken from ss before the switch rewrites ss to native order. For
    // S16BE on a little-endian host, the file becomes SF_ENDIAN_BIG | SF_FORMAT_PCM_16, while the
    // caller must supply S16LE samples and libsndfile swaps them.
    if (tu_sample_format_is_le(ss->format) > 0)
        sfi->format = SF_ENDIAN_LITTLE;
    else if (tu_sample_format_is_be(ss->format) > 0)
        sfi->format = SF_ENDIAN_BIG;
    else
        sfi->format = 0;

    switch (ss->format) {
    // Plain assignment, not |=, because single-byte samples carry no byte order; the A-law and
    // mu-law cases do the same. The data still has to be widened to 16 bits by the caller before
    // writing.
    case TU_SAMPLE_U8:
        ss->format = TU_SAMPLE_S16NE;
        sfi->format = SF_FORMAT_PCM_U8;
        break;

    case TU_SAMPLE_S16LE:
    case TU_SAMPLE_S16BE:
        ss->format = TU_SAMPLE_S16NE;
        sfi->format |= SF_FORMAT_PCM_16;
        break;

    // The 24-bit file is fed 32-bit words; libsndfile keeps their top three bytes.
    case TU_SAMPLE_S24LE:
    case TU_SAMPLE_S24BE:
        ss->format = TU_SAMPLE_S32NE;
        sfi->format |= SF_FORMAT_PCM_24;
        break;

    // The file is declared as 32-bit PCM, but ss keeps its own 24-in-32 format;
    // tu_sndfile_writef_function sends it to the same int writer as S32NE.
    case TU_SAMPLE_S24_32LE:
    case TU_SAMPLE_S24_32BE:
        ss->format = TU_SAMPLE_S24_32NE;
        sfi->format |= SF_FORMAT_PCM_32;
        break;

    case TU_SAMPLE_S32LE:
    case TU_SAMPLE_S32BE:
        ss->format = TU_SAMPLE_S32NE;
        sfi->format |= SF_FORMAT_PCM_32;
        break;

    case TU_SAMPLE_ULAW:
        sfi->format = SF_FORMAT_ULAW;
        break;

    case TU_SAMPLE_ALAW:
        sfi->format = SF_FORMAT_ALAW;
        break;

    case TU_SAMPLE_FLOAT32LE:
    case TU_SAMPLE_FLOAT32BE:
        ss->format = TU_SAMPLE_FLOAT32NE;
        sfi->format |= SF_FORMAT_FLOAT;
        break;

    default:
        return -1;
    }

    // Checks the rewritten ss, so a bad rate or channel count is refused here although both have
    // already been copied to sfi.
    if (!tu_sample_spec_valid(ss))
        return -1;

    return 0;
}

int tu_sndfile_read_channel_map(SNDFILE *sf, tu_channel_map *cm) {
    SF_INFO sfi;
    int channels[TU_CHANNELS_MAX];

    tu_assert(sf);
    tu_assert(cm);

    memset(&sfi, 0, sizeof(sfi));
    if (sf_command(sf, SFC_GET_CURRENT_SF_INFO, &sfi, sizeof(sfi)) != 0) {
        tu_log_error("sndfile: %s", sf_strerror(sf));
        return -1;
    }

    // Guards the fixed-size channels array: the next command writes one int per file channel into
    // it. It also ensures that the count survives the narrowing to uint8_t below.
    if (sfi.channels <= 0 || sfi.channels > (int) TU_CHANNELS_MAX)
        return -1;

    // The size must match the file's channel count exactly, not the array's capacity: 6 channels
    // with 4-byte ints ask for 24 bytes.
    if (!sf_command(sf, SFC_GET_CHANNEL_MAP_INFO, channels, (int) sizeof(channels[0]) * sfi.channels))
        return -1;

    tu_channel_map_init(cm);
    cm->channels = (uint8_t) sfi.channels;
    for (int c = 0; c < sfi.channels; c++) {
        // Keeps the index inside the table and refuses ambisonic values. On this return cm is
        // already partly filled, so callers must replace it, as tu_sound_file_load does.
        if (channels[c] <= SF_CHANNEL_MAP_INVALID || channels[c] > SF_CHANNEL_MAP_TOP_REAR_CENTER)
            return -1;
        // Different file values can give the same position: 2, 3 (plain left and right) and 5, 6
        // (the front pair) both read as front-left, front-right.
        cm->map[c] = from_sf_position[channels[c]];
    }

    // Known positions alone are not enough; the map as a whole must pass too.
    if (!tu_channel_map_valid(cm))
        return -1;

    return 0;
}

int tu_sndfile_write_channel_map(SNDFILE *sf, const tu_channel_map *cm) {
    int channels[TU_CHANNELS_MAX];

    tu_assert(sf);
    tu_assert(cm);

    // What a file without map information means anyway.
    if ((cm->channels == 1 && cm->map[0] == TU_CHANNEL_POSITION_MONO) ||
        (cm->channels == 2 && cm->map[0] == TU_CHANNEL_POSITION_FRONT_LEFT &&
         cm->map[1] == TU_CHANNEL_POSITION_FRONT_RIGHT))
        return 0;

    // Bounds the loop and the local array. A map with no channels is refused as well.
    if (cm->channels < 1 || cm->channels > TU_CHANNELS_MAX)
        return -1;

    for (unsigned c = 0; c < cm->channels; c++) {
        // The entire map is converted before libsndfile sees any of it, so one position without an
        // equivalent leaves the file's map untouched.
        channels[c] = to_sf_position(cm->map[c]);
        if (channels[c] == SF_CHANNEL_MAP_INVALID)
            return -1;
    }

    // The command's result says nothing (libsndfile hands back what the container's handler
    // returns, false also on success); a refusal shows in the error state, which every command
    // clears first.
    sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, channels, (int) sizeof(channels[0]) * cm->channels);
    if (sf_error(sf) != SF_ERR_NO_ERROR)
        return -1;

    return 0;
}

void tu_sndfile_init_proplist(SNDFILE *sf, tu_proplist *p) {
    static constexpr struct {
        int str;
        const char *property;
    } table[] = {
        {SF_STR_TITLE, TU_PROP_MEDIA_TITLE},       {SF_STR_COPYRIGHT, TU_PROP_MEDIA_COPYRIGHT},
        {SF_STR_SOFTWARE, TU_PROP_MEDIA_SOFTWARE}, {SF_STR_ARTIST, TU_PROP_MEDIA_ARTIST},
        {SF_STR_COMMENT, TU_PROP_MEDIA_COMMENT},   {SF_STR_DATE, TU_PROP_MEDIA_DATE},
    };

    tu_assert(sf);
    tu_assert(p);

    for (const auto &t : table) {
        // The string belongs to sf and is null when the file lacks that tag; such a property is
        // left alone in p.
        const char *s = sf_get_string(sf, t.str);
        if (s)
            set_filtered(p, t.property, s);
    }

    SF_INFO sfi;
    memset(&sfi, 0, sizeof(sfi));
    // Failure here costs only the format name, as the tags copied above stay in p.
    if (sf_command(sf, SFC_GET_CURRENT_SF_INFO, &sfi, sizeof(sfi)) != 0) {
        tu_log_error("sndfile: %s", sf_strerror(sf));
        return;
    }

    SF_FORMAT_INFO fi;
    memset(&fi, 0, sizeof(fi));
    // With container bits set, the lookup goes by the container, so the name describes the file
    // type and not the sample coding.
    fi.format = sfi.format;
    if (sf_command(sf, SFC_GET_FORMAT_INFO, &fi, sizeof(fi)) == 0 && fi.name)
        set_filtered(p, TU_PROP_MEDIA_FORMAT, fi.name);
}

tu_sndfile_readf_t tu_sndfile_readf_function(const tu_sample_spec *ss) {
    tu_assert(ss);

    // The null cases matter because libsndfile's frame functions would decode the companded bytes
    // to linear samples, while ss still says A-law or mu-law.
    switch (ss->format) {
    case TU_SAMPLE_ALAW:
    case TU_SAMPLE_ULAW:
        return nullptr;

    case TU_SAMPLE_S16NE:
        return readf_short;

    case TU_SAMPLE_S32NE:
    case TU_SAMPLE_S24_32NE:
        return readf_int;

    case TU_SAMPLE_FLOAT32NE:
        return readf_float;

    // Reached with a spec that did not come from tu_sndfile_read_sample_spec, for instance U8,
    // which that function turns into S16NE.
    default:
        tu_assert_not_reached();
    }
}

tu_sndfile_writef_t tu_sndfile_writef_function(const tu_sample_spec *ss) {
    tu_assert(ss);

    // Expects ss as tu_sndfile_write_sample_spec left it. A caller that passes its original U8
    // spec ends in the fatal default.
    switch (ss->format) {
    case TU_SAMPLE_ALAW:
    case TU_SAMPLE_ULAW:
        return nullptr;

    case TU_SAMPLE_S16NE:
        return writef_short;

    case TU_SAMPLE_S32NE:
    case TU_SAMPLE_S24_32NE:
        return writef_int;

    case TU_SAMPLE_FLOAT32NE:
        return writef_float;

    default:
        tu_assert_not_reached();
    }
}

namespace {

// Calls f(info) for each major format libsndfile knows until f returns true; the format's value,
// or -1 when f never did.
template <typename F>
int find_major_format(F &&f) {
    int count = 0;
    // A null handle is fine for the format-list commands, which ask about the library and not
    // about a file.
    tu_assert_se(sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count)) == 0);

    for (int i = 0; i < count; i++) {
        SF_FORMAT_INFO fi;
        memset(&fi, 0, sizeof(fi));
        // The field is input and output: it goes in as the list index and comes back as the format
        // value, so the value returned below is SF_FORMAT_WAV or the like, not i.
        fi.format = i;
        tu_assert_se(sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof(fi)) == 0);
        if (f(fi))
            return fi.format;
    }
    return -1;
}

} // namespace

int tu_sndfile_format_from_string(const char *name) {
    tu_assert(name);

    // An empty name would match the first named format in the prefix pass, since strncasecmp over
    // 0 characters reports equality.
    if (!*name)
        return -1;

    size_t len = strlen(name);
    int format;

    // Each pass walks the whole list before the next one starts, so an exact name late in the list
    // beats an extension early in it. Within a pass the first match in libsndfile's order wins.
    if ((format = find_major_format([&](const SF_FORMAT_INFO &fi) { return fi.name && strcasecmp(name, fi.name) == 0; })) >= 0)
        return format;

    if ((format = find_major_format(
             [&](const SF_FORMAT_INFO &fi) { return fi.extension && strcasecmp(name, fi.extension) == 0; })) >= 0)
        return format;

    // With a format named "WAV (Microsoft)", the input "wav (m" fails both exact passes and is
    // found here.
    return find_major_format([&](const SF_FORMAT_INFO &fi) { return fi.name && strncasecmp(name, fi.name, len) == 0; });
}

void tu_sndfile_dump_formats(void) {
    // Returning false each time keeps the walk going to the end; the resulting -1 carries no
    // information.
    find_major_format([](const SF_FORMAT_INFO &fi) {
        printf("%s\t%s\n", fi.extension, fi.name);
        return false;
    });
}
