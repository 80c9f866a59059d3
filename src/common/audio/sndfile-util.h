#ifndef TU_AUDIO_SNDFILE_UTIL_H
#define TU_AUDIO_SNDFILE_UTIL_H

// Translation between libsndfile's file information and our sample specs, channel maps and
// property lists, the frame readers and writers for a sample format, and file formats by name.
// Shared by the sound-file loader, the file player and the command-line tools.
//
// Sample formats a file is read in: 8- and 16-bit PCM as S16NE (libsndfile converts), 24- and
// 32-bit PCM as S32NE (24-bit samples arrive in the top three bytes of each word), A-law and
// mu-law as themselves (read raw), everything else (float, double, compressed) as FLOAT32NE.
// Every function asserts its pointer arguments.

#include <sndfile.h>

#include <tunra/channelmap.h>
#include <tunra/def.h>
#include <tunra/proplist.h>
#include <tunra/sample.h>

// Reads or writes n frames at data; the number of frames done. Null stands for raw byte I/O
// (sf_read_raw, sf_write_raw).
typedef sf_count_t (*tu_sndfile_readf_t)(SNDFILE *sf, void *data, sf_count_t n);
typedef sf_count_t (*tu_sndfile_writef_t)(SNDFILE *sf, const void *data, sf_count_t n);

// Opens fname for reading with close-on-exec, advises the kernel of sequential reading (and, with
// willneed, of imminent use) and hands the descriptor to libsndfile, which closes it with the file
// and also when it fails to open it. sfi receives the file's information. Null on failure, logged
// "Failed to open file %s: %s" or "Failed to open file %s" at error level.
TU_EXPORT SNDFILE *tu_sndfile_open_read(const char *fname, bool willneed, SF_INFO *sfi);

// Stores in ss the format, rate and channel count in which the file's frames are read: 0, or -1
// when libsndfile fails (logged "sndfile: %s") or the result is not valid.
TU_EXPORT int tu_sndfile_read_sample_spec(SNDFILE *sf, tu_sample_spec *ss);
// Fills rate, channels and format of sfi for data in ss (the major format is the caller's) and
// changes ss to the format in which the data must be handed to the writer: 8- and 16-bit as S16NE,
// 24- and 32-bit as S32NE (24-bit files keep the top three bytes of each word), 24-in-32 as
// S24_32NE, float as FLOAT32NE, A-law and mu-law unchanged. 0, or -1 when the new ss is invalid.
TU_EXPORT int tu_sndfile_write_sample_spec(SF_INFO *sfi, tu_sample_spec *ss);

// The file's channel map: 0, or -1 when the file has none, names a position we do not have, has
// more than TU_CHANNELS_MAX channels or the map is invalid.
TU_EXPORT int tu_sndfile_read_channel_map(SNDFILE *sf, tu_channel_map *cm);
// Stores cm in the file, except a plain mono or front-left/front-right map, which is what a file
// without map information means anyway. 0, or -1 when a position has no file equivalent (the AUX
// positions) or libsndfile refuses.
TU_EXPORT int tu_sndfile_write_channel_map(SNDFILE *sf, const tu_channel_map *cm);

// Copies the file's title, copyright, software, artist, comment and date and the name of its
// format into p, each filtered to valid UTF-8.
TU_EXPORT void tu_sndfile_init_proplist(SNDFILE *sf, tu_proplist *p);

// The reader or writer for ss's format, null for raw bytes (A-law, mu-law). Formats that the
// spec functions above never produce are a fatal error.
TU_EXPORT tu_sndfile_readf_t tu_sndfile_readf_function(const tu_sample_spec *ss);
TU_EXPORT tu_sndfile_writef_t tu_sndfile_writef_function(const tu_sample_spec *ss);

// The major format (SF_FORMAT_WAV, ...) named by name, or -1: a format whose name equals name,
// else one whose file extension does, else one whose name starts with it, all ignoring case.
TU_EXPORT int tu_sndfile_format_from_string(const char *name);
// Prints "extension<TAB>name" for every major format to standard output.
TU_EXPORT void tu_sndfile_dump_formats(void);

#endif
