#ifndef TU_TRANSPORT_PSTREAM_H
#define TU_TRANSPORT_PSTREAM_H

// The packet stream: the framing layer of the native protocol. Over one I/O channel it carries
// control packets and audio for numbered channels in one ordered byte stream of frames. Every
// frame is a 20-byte descriptor of five big-endian 32-bit words followed by its payload:
//
//   LENGTH     payload bytes (1 to 16777216; 0 for release and revoke frames)
//   CHANNEL    0xFFFFFFFF for packet, release and revoke frames; the audio channel otherwise
//   OFFSET_HI  high word of the signed 64-bit seek offset; the block id of release and revoke
//   OFFSET_LO  low word of the seek offset
//   FLAGS      bits 0-7 the seek mode; bits 24-31 0x80 shared-memory block, 0x40 release,
//              0xC0 revoke; every other bit 0
//
// With shared memory switched on, a memory block that lives in the sender's shared pool travels
// as a 16-byte reference (block id, segment id, byte index in the segment, length, each a
// big-endian 32-bit word) that the receiver maps read-only; a release frame tells the lender that
// the borrower dropped the block, a revoke frame tells the borrower that the lender takes it back.
//
// Outgoing items wait in a send queue and are written as the channel accepts them; incoming
// frames are read as bytes arrive. A complete packet goes to the packet callback; audio goes to
// the memory-block callback piece by piece as it is read. A malformed frame, a read or write
// error or a hang-up ends the stream: the die callback runs once and the stream unlinks itself.
//
// Memory per connection: the receiver never sizes a buffer from a frame header alone. Audio is
// read into pool blocks of at most tu_mempool_block_size_max() bytes, one after another; a large
// packet grows its buffer as its bytes arrive. Beyond that a stream holds a fixed 16 KiB
// read-ahead buffer and lays out at most 32 queued frames ahead of the socket (see pstream.cc).
//
// Threads: everything runs in the thread of the main loop that owns the channel, except the
// importer's release hook (see tu_pstream_set_release_callback()). Reference counts are atomic.

#include <stddef.h>
#include <stdint.h>

#include <tunra/cdecl.h>
#include <tunra/def.h>
#include <tunra/mainloop-api.h>

#include "audio/memblock.h"
#include "audio/memblockq.h"
#include "audio/memchunk.h"
#include "transport/iochannel.h"
#include "transport/packet.h"

// Word indexes of a frame descriptor.
typedef enum tu_pstream_descriptor_index {
    TU_PSTREAM_DESCRIPTOR_LENGTH = 0,
    TU_PSTREAM_DESCRIPTOR_CHANNEL = 1,
    TU_PSTREAM_DESCRIPTOR_OFFSET_HI = 2,
    TU_PSTREAM_DESCRIPTOR_OFFSET_LO = 3,
    TU_PSTREAM_DESCRIPTOR_FLAGS = 4,
    TU_PSTREAM_DESCRIPTOR_MAX = 5
} tu_pstream_descriptor_index_t;

typedef uint32_t tu_pstream_descriptor[TU_PSTREAM_DESCRIPTOR_MAX];

// Word indexes of the payload of a shared-memory block frame.
typedef enum tu_pstream_shm_index {
    TU_PSTREAM_SHM_BLOCKID = 0,
    TU_PSTREAM_SHM_SHMID = 1,
    TU_PSTREAM_SHM_INDEX = 2,
    TU_PSTREAM_SHM_LENGTH = 3,
    TU_PSTREAM_SHM_MAX = 4
} tu_pstream_shm_index_t;

// Byte size of a descriptor on the wire.
#define TU_PSTREAM_DESCRIPTOR_SIZE (TU_PSTREAM_DESCRIPTOR_MAX * sizeof(uint32_t))

// The largest payload of a packet or memory-block frame.
#define TU_PSTREAM_FRAME_SIZE_MAX ((size_t) 16777216)

// Bits of the FLAGS word.
#define TU_PSTREAM_FLAG_SHMDATA 0x80000000U
#define TU_PSTREAM_FLAG_SHMRELEASE 0x40000000U
#define TU_PSTREAM_FLAG_SHMREVOKE 0xC0000000U
#define TU_PSTREAM_FLAG_SHMMASK 0xFF000000U
#define TU_PSTREAM_FLAG_SEEKMASK 0x000000FFU

typedef struct tu_pstream tu_pstream;

// A complete packet; creds are the sender's credentials when they came with the frame, else null.
typedef void (*tu_pstream_packet_cb_t)(tu_pstream *p, tu_packet *packet, const tu_creds *creds,
                                       void *userdata);
// Audio for a channel: chunk holds the bytes one read added (only the first piece of a frame
// carries the frame's offset and seek mode; later pieces come with 0 and TU_SEEK_RELATIVE). A
// shared-memory reference that could not be mapped arrives as a chunk without a block and with the
// announced length. The chunk's block reference stays the stream's: take one to keep it.
typedef void (*tu_pstream_memblock_cb_t)(tu_pstream *p, uint32_t channel, int64_t offset,
                                         tu_seek_mode_t seek, const tu_memchunk *chunk,
                                         void *userdata);
typedef void (*tu_pstream_notify_cb_t)(tu_pstream *p, void *userdata);
typedef void (*tu_pstream_block_id_cb_t)(tu_pstream *p, uint32_t block_id, void *userdata);

// A stream over io, which it owns from now on (its notification is taken over; it is freed when
// the stream is unlinked). Received audio is allocated from pool. All three are required.
TU_EXPORT tu_pstream *tu_pstream_new(tu_mainloop_api *m, tu_iochannel *io, tu_mempool *pool);

TU_EXPORT tu_pstream *tu_pstream_ref(tu_pstream *p);
// The last reference unlinks the stream and frees everything it still holds.
TU_EXPORT void tu_pstream_unref(tu_pstream *p);
// Ends the stream (once; later calls do nothing): frees the importer (blocks borrowed from the
// peer become local copies), the exporter, the channel (closing the socket) and the deferred
// event, and clears the die, drain, packet and memory-block callbacks. Sends on a dead stream are
// ignored.
TU_EXPORT void tu_pstream_unlink(tu_pstream *p);

// Queues a packet (the stream takes its own reference); with creds, they are attached to the
// first write of the frame.
TU_EXPORT void tu_pstream_send_packet(tu_pstream *p, tu_packet *packet, const tu_creds *creds);
// Queues chunk's bytes for channel (not 0xFFFFFFFF) as frames of at most the pool's largest block
// size. Only the first frame carries offset and seek_mode; the others follow it with offset 0 and
// TU_SEEK_RELATIVE, so the pieces land back to back.
TU_EXPORT void tu_pstream_send_memblock(tu_pstream *p, uint32_t channel, int64_t offset,
                                        tu_seek_mode_t seek_mode, const tu_memchunk *chunk);
TU_EXPORT void tu_pstream_send_release(tu_pstream *p, uint32_t block_id);
TU_EXPORT void tu_pstream_send_revoke(tu_pstream *p, uint32_t block_id);

// Bounds what may wait in the send queue, in bytes with the frame descriptors (0, the default: no
// bound). A send that takes the queue beyond it ends the stream at the next work pass, as a
// write error would (die callback, unlink): a peer that does not read cannot make us queue
// without end.
TU_EXPORT void tu_pstream_set_send_limit(tu_pstream *p, size_t bytes);
TU_EXPORT void tu_pstream_set_receive_packet_callback(tu_pstream *p, tu_pstream_packet_cb_t cb,
                                                      void *userdata);
TU_EXPORT void tu_pstream_set_receive_memblock_callback(tu_pstream *p, tu_pstream_memblock_cb_t cb,
                                                        void *userdata);
// Runs when the last queued frame has been written completely.
TU_EXPORT void tu_pstream_set_drain_callback(tu_pstream *p, tu_pstream_notify_cb_t cb,
                                             void *userdata);
// Runs once when the stream ends by itself, before it unlinks; the owner then drops its reference.
TU_EXPORT void tu_pstream_set_die_callback(tu_pstream *p, tu_pstream_notify_cb_t cb,
                                           void *userdata);
// Replaces the default reaction to a block borrowed from the peer being dropped (queueing a
// release frame). The hook runs in whatever thread drops the last reference of such a block,
// often an I/O thread, while queueing belongs to the main-loop thread: an owner that drops
// borrowed blocks outside the main-loop thread sets a callback that passes the id to that thread,
// where it calls tu_pstream_send_release(). Set it before blocks arrive.
TU_EXPORT void tu_pstream_set_release_callback(tu_pstream *p, tu_pstream_block_id_cb_t cb,
                                               void *userdata);
// Replaces the default reaction to a lent block being taken back (queueing a revoke frame).
TU_EXPORT void tu_pstream_set_revoke_callback(tu_pstream *p, tu_pstream_block_id_cb_t cb,
                                              void *userdata);

// False for a dead stream; otherwise true while a frame is being written or items are queued.
TU_EXPORT tu_bool_t tu_pstream_is_pending(tu_pstream *p);

// Switches the shared-memory transport on or off. Switch it on only over a shared pool: with it
// on and no exporter, sending a memory block is a fatal assertion.
TU_EXPORT void tu_pstream_enable_shm(tu_pstream *p, tu_bool_t enable);
TU_EXPORT tu_bool_t tu_pstream_get_shm(tu_pstream *p);

#endif
