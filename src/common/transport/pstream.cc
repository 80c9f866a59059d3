// The packet stream: send queue, frame writer, frame reader and the shared-memory hooks.
//
// System calls, not bytes, are what a stream costs, so a work pass does as much as the socket
// allows in few calls:
// - the writer lays out up to WRITE_FRAMES_MAX queued frames ahead and hands descriptors and
//   payloads of several frames to one vectored write; it writes again while every byte was taken
//   and frames are waiting, at most PASS_CALLS_MAX times per pass. A frame that carries
//   credentials leaves in a write of its own, so the credentials cover its bytes and no others.
// - the reader reads small things (descriptors, short payloads, references, release frames)
//   into a read-ahead buffer, so that many frames come in one receive, and copies them on from
//   there. A payload of READ_AHEAD_SIZE bytes or more is read straight into its block or packet,
//   with the read-ahead buffer behind it just long enough for the next descriptor. It reads again
//   while every read filled all it offered, at most PASS_CALLS_MAX times per pass, and always
//   empties the read-ahead buffer into the frame state before the pass ends, so nothing waits
//   there for a notification that will not come.
// Both remember how far the current frame is through (descriptor included), so a frame may take
// any number of reads and writes, and frames may be split at any byte. The channel's
// notification and the deferred event (enabled by every send) bring the next pass.
//
// Receive memory is bounded by what has arrived, not by what a header announces:
// - audio is read into pool blocks of at most tu_mempool_block_size_max() bytes; when a block is
//   full and more of the frame follows, the next block is taken (the memory-block callback sees
//   each read's bytes at once anyway, so nothing waits for the frame's end);
// - a packet of up to PACKET_READ_STEP bytes is read straight into a packet of its length; a
//   larger one is read into a buffer that starts at PACKET_READ_STEP bytes and doubles (capped at
//   the announced length) only when full, so it never holds more than twice what arrived, and is
//   handed over as a packet once complete.

#include "transport/pstream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <new>

#include <tunra/xmalloc.h>

#include "runtime/flist.h"
#include "runtime/log.h"
#include "runtime/macros.h"
#include "runtime/queue.h"

namespace {

// The largest packet allocated whole from its header; above it the buffer grows with the data.
constexpr size_t PACKET_READ_STEP = 64 * 1024;

constexpr size_t DESCRIPTOR_SIZE = TU_PSTREAM_DESCRIPTOR_SIZE;
constexpr size_t SHM_INFO_SIZE = TU_PSTREAM_SHM_MAX * sizeof(uint32_t);
constexpr uint32_t CHANNEL_PACKET = 0xFFFFFFFFU;

enum item_type {
    TU_PSTREAM_ITEM_PACKET = 0,
    TU_PSTREAM_ITEM_MEMBLOCK = 1,
    TU_PSTREAM_ITEM_SHMRELEASE = 2,
    TU_PSTREAM_ITEM_SHMREVOKE = 3
};

struct item_info {
    item_type type;

    // PACKET: one reference held.
    tu_packet *packet;
    bool with_creds;
    tu_creds creds;

    // MEMBLOCK: one block reference held.
    tu_memchunk chunk;
    uint32_t channel;
    int64_t offset;
    tu_seek_mode_t seek_mode;

    // SHMRELEASE, SHMREVOKE.
    uint32_t block_id;
};

TU_STATIC_FLIST_DECLARE(items, 0, "tunracore/pstream: items");

// What the reader is receiving once the descriptor is complete.
enum class read_kind { none, packet, memblock, shm };

// A shared-memory frame's payload lies right after its descriptor, so the whole 36-byte frame is
// one piece of a write.
struct frame_words {
    tu_pstream_descriptor descriptor;       // network byte order
    uint32_t shm_info[TU_PSTREAM_SHM_MAX]; // network byte order
};
static_assert(offsetof(frame_words, shm_info) == TU_PSTREAM_DESCRIPTOR_SIZE);

// A queued item laid out as the bytes of its frame: header_length bytes of words, then
// payload_length bytes from data (a packet) or from the item's memory block (inline audio).
struct out_frame {
    item_info *item;
    frame_words words;
    size_t header_length; // the descriptor, or descriptor and reference
    const uint8_t *data;
    size_t payload_length;
    bool send_creds; // the item's credentials go with the first write of the frame
};

// Frames laid out ahead of the socket, and the bytes beyond which no more are laid out: enough to
// fill a socket buffer in one write, few enough that lending blocks by reference does not run far
// ahead of the socket.
constexpr size_t WRITE_FRAMES_MAX = 32;
constexpr size_t WRITE_AHEAD_BYTES = 256 * 1024;

// Reads and writes of one stream in one work pass (each): the socket is usually drained or filled
// sooner, and the bound keeps one busy stream from holding up the rest of the loop.
constexpr int PASS_CALLS_MAX = 8;

// The read-ahead buffer; payloads at least this long are read straight into place.
constexpr size_t READ_AHEAD_SIZE = 16 * 1024;
static_assert(READ_AHEAD_SIZE > DESCRIPTOR_SIZE + SHM_INFO_SIZE);

} // namespace

struct tu_pstream {
    tu_atomic_t _ref;

    tu_mainloop_api *mainloop;
    tu_defer_event *defer_event;
    tu_iochannel *io;
    tu_queue *send_queue; // of item_info

    // Bytes waiting in the send queue (frame descriptors included), and the most it may hold
    // before the stream ends (0: no bound). Sends may come from the importer's release hook.
    std::atomic<size_t> queued_bytes;
    size_t send_limit;
    std::atomic<bool> over_limit;

    // Read by the importer's release hook, which may run in another thread.
    std::atomic<bool> dead;

    struct {
        out_frame frames[WRITE_FRAMES_MAX]; // a ring: count frames from first on
        size_t first, count;
        size_t index; // bytes of the first frame written so far
    } write;

    struct {
        tu_pstream_descriptor descriptor; // network byte order
        read_kind kind;                   // none while the descriptor is incomplete

        // Inline audio: the block receiving the payload from payload byte memblock_base on; it
        // is replaced by a fresh one when full.
        tu_memblock *memblock;
        size_t memblock_base;

        // Packets: a packet of the announced length (small frames), or a growing buffer of
        // buffer_allocated bytes (large frames).
        tu_packet *packet;
        uint8_t *buffer;
        size_t buffer_allocated;

        uint32_t shm_info[TU_PSTREAM_SHM_MAX]; // network byte order
        size_t index;                           // descriptor and payload bytes received so far

        // Empty between work passes.
        uint8_t ahead[READ_AHEAD_SIZE];
    } read;

    bool use_shm;
    tu_memimport *import;
    tu_memexport *export_;

    tu_pstream_packet_cb_t receive_packet_callback;
    void *receive_packet_callback_userdata;
    tu_pstream_memblock_cb_t receive_memblock_callback;
    void *receive_memblock_callback_userdata;
    tu_pstream_notify_cb_t drain_callback;
    void *drain_callback_userdata;
    tu_pstream_notify_cb_t die_callback;
    void *die_callback_userdata;
    tu_pstream_block_id_cb_t revoke_callback;
    void *revoke_callback_userdata;
    tu_pstream_block_id_cb_t release_callback;
    void *release_callback_userdata;

    tu_mempool *mempool;

    // The credentials that came with the bytes of the frame being read.
    tu_creds read_creds;
    bool read_creds_valid;
};

namespace {

item_info *item_new(item_type type) {
    auto *i = static_cast<item_info *>(tu_flist_pop(TU_STATIC_FLIST_GET(items)));
    if (!i)
        i = tu_xnew(item_info, 1);
    *i = item_info{};
    i->type = type;
    return i;
}

void item_free(void *d) {
    auto *i = static_cast<item_info *>(d);

    if (i->type == TU_PSTREAM_ITEM_MEMBLOCK) {
        tu_assert(i->chunk.memblock);
        tu_memblock_unref(i->chunk.memblock);
    } else if (i->type == TU_PSTREAM_ITEM_PACKET) {
        tu_assert(i->packet);
        tu_packet_unref(i->packet);
    }

    if (tu_flist_push(TU_STATIC_FLIST_GET(items), i) < 0)
        tu_xfree(i);
}

bool is_alive(tu_pstream *p) {
    return !p->dead.load(std::memory_order_acquire);
}

void enable_work(tu_pstream *p) {
    p->mainloop->defer_enable(p->defer_event, 1);
}

size_t item_bytes(const item_info *i) {
    size_t n = TU_PSTREAM_DESCRIPTOR_SIZE;
    if (i->type == TU_PSTREAM_ITEM_PACKET)
        n += i->packet->length;
    else if (i->type == TU_PSTREAM_ITEM_MEMBLOCK)
        n += i->chunk.length;
    return n;
}

// Counts i in; a send queue beyond the bound ends the stream at the next work pass (not here:
// the sender does not expect the stream to go away under it).
void count_queued(tu_pstream *p, const item_info *i) {
    const size_t now = p->queued_bytes.fetch_add(item_bytes(i), std::memory_order_relaxed) + item_bytes(i);
    if (p->send_limit > 0 && now > p->send_limit)
        p->over_limit.store(true, std::memory_order_relaxed);
}

void queue_item(tu_pstream *p, item_info *i) {
    count_queued(p, i);
    tu_queue_push(p->send_queue, i);
    enable_work(p);
}

uint32_t descriptor_word(const tu_pstream_descriptor d, tu_pstream_descriptor_index_t w) {
    return ntohl(d[w]);
}

int64_t descriptor_offset(const tu_pstream_descriptor d) {
    uint64_t hi = descriptor_word(d, TU_PSTREAM_DESCRIPTOR_OFFSET_HI);
    uint64_t lo = descriptor_word(d, TU_PSTREAM_DESCRIPTOR_OFFSET_LO);
    return (int64_t) ((hi << 32) | lo);
}

void reader_reset(tu_pstream *p) {
    if (p->read.memblock)
        tu_memblock_unref(p->read.memblock);
    if (p->read.packet)
        tu_packet_unref(p->read.packet);
    tu_xfree(p->read.buffer);

    p->read.kind = read_kind::none;
    p->read.memblock = nullptr;
    p->read.memblock_base = 0;
    p->read.packet = nullptr;
    p->read.buffer = nullptr;
    p->read.buffer_allocated = 0;
    p->read.index = 0;
    p->read_creds_valid = false;
}

out_frame &writer_frame(tu_pstream *p, size_t k) {
    tu_assert(k < WRITE_FRAMES_MAX);
    return p->write.frames[(p->write.first + k) % WRITE_FRAMES_MAX];
}

// The first frame is written completely (or the stream goes away): drop it.
void writer_drop_first(tu_pstream *p) {
    tu_assert(p->write.count > 0);
    out_frame &f = writer_frame(p, 0);
    item_free(f.item);
    f = out_frame{};
    p->write.first = (p->write.first + 1) % WRITE_FRAMES_MAX;
    p->write.count--;
    p->write.index = 0;
}

// Checks a just completed descriptor and sets the reader up for the payload. -1 ends the stream;
// 1 means the frame is finished already (release and revoke frames carry no payload).
int reader_start_frame(tu_pstream *p) {
    const uint32_t length = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_LENGTH);
    const uint32_t channel = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_CHANNEL);
    const uint32_t flags = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_FLAGS);

    if (!p->use_shm && (flags & TU_PSTREAM_FLAG_SHMMASK) != 0) {
        tu_log_warn("Received SHM frame on a socket where SHM is disabled.");
        return -1;
    }

    if (flags == TU_PSTREAM_FLAG_SHMRELEASE || flags == TU_PSTREAM_FLAG_SHMREVOKE) {
        // These frames have no payload. A length word that announces one would leave the payload
        // bytes to be read as the next descriptor, so the stream is not trusted any further.
        if (length != 0) {
            tu_log_warn("Received invalid frame size: %lu", (unsigned long) length);
            return -1;
        }

        uint32_t block_id = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_OFFSET_HI);
        if (flags == TU_PSTREAM_FLAG_SHMRELEASE) {
            // Without an exporter (shared memory switched on over a private pool) nothing was
            // lent, so every id is unknown and ignored like any unknown id.
            if (p->export_)
                tu_memexport_process_release(p->export_, block_id);
        } else
            tu_memimport_process_revoke(p->import, block_id);
        return 1;
    }

    if (length == 0 || length > TU_PSTREAM_FRAME_SIZE_MAX) {
        tu_log_warn("Received invalid frame size: %lu", (unsigned long) length);
        return -1;
    }

    if (channel == CHANNEL_PACKET) {
        if (flags != 0) {
            tu_log_warn("Received packet frame with invalid flags value.");
            return -1;
        }
        p->read.kind = read_kind::packet;
        if (length <= PACKET_READ_STEP)
            p->read.packet = tu_packet_new(length);
        // A larger packet's buffer is allocated as its bytes arrive.
        return 0;
    }

    if ((flags & TU_PSTREAM_FLAG_SEEKMASK) > TU_SEEK_RELATIVE_END) {
        tu_log_warn("Received memblock frame with invalid seek mode.");
        return -1;
    }

    uint32_t shm = flags & TU_PSTREAM_FLAG_SHMMASK;
    if (shm == TU_PSTREAM_FLAG_SHMDATA) {
        if (length != SHM_INFO_SIZE) {
            tu_log_warn("Received SHM memblock frame with Invalid frame length.");
            return -1;
        }
        p->read.kind = read_kind::shm;
        return 0;
    }
    if (shm != 0) {
        tu_log_warn("Received memblock frame with invalid flags value.");
        return -1;
    }

    // The receiving block is taken when the first payload bytes can be read.
    p->read.kind = read_kind::memblock;
    return 0;
}

// Where the next payload bytes of the current frame go, and how many fit there. For inline audio
// the receiving block is acquired and returned in *acquired.
void reader_payload_target(tu_pstream *p, uint8_t **d, size_t *l, tu_memblock **acquired) {
    const size_t length = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_LENGTH);
    const size_t pos = p->read.index - DESCRIPTOR_SIZE;

    *acquired = nullptr;
    switch (p->read.kind) {
        case read_kind::packet:
            if (p->read.packet) {
                *d = p->read.packet->data + pos;
                *l = length - pos;
                return;
            }
            if (pos == p->read.buffer_allocated) {
                size_t n = std::min(length, std::max(PACKET_READ_STEP, 2 * p->read.buffer_allocated));
                p->read.buffer = static_cast<uint8_t *>(tu_xrealloc(p->read.buffer, n));
                p->read.buffer_allocated = n;
            }
            *d = p->read.buffer + pos;
            *l = p->read.buffer_allocated - pos;
            return;

        case read_kind::shm:
            *d = reinterpret_cast<uint8_t *>(p->read.shm_info) + pos;
            *l = SHM_INFO_SIZE - pos;
            return;

        case read_kind::memblock: {
            if (p->read.memblock &&
                pos == p->read.memblock_base + tu_memblock_get_length(p->read.memblock)) {
                tu_memblock_unref(p->read.memblock);
                p->read.memblock = nullptr;
            }
            if (!p->read.memblock) {
                p->read.memblock = tu_memblock_new(
                    p->mempool, std::min(length - pos, tu_mempool_block_size_max(p->mempool)));
                p->read.memblock_base = pos;
            }
            size_t in_block = pos - p->read.memblock_base;
            *acquired = p->read.memblock;
            *d = static_cast<uint8_t *>(tu_memblock_acquire(p->read.memblock)) + in_block;
            *l = tu_memblock_get_length(p->read.memblock) - in_block;
            return;
        }

        case read_kind::none:
            break;
    }
    tu_assert_not_reached();
}

// A shared-memory reference is complete: map the block and hand it on.
void reader_deliver_shm(tu_pstream *p) {
    uint32_t info[TU_PSTREAM_SHM_MAX];
    for (unsigned k = 0; k < TU_PSTREAM_SHM_MAX; k++)
        info[k] = ntohl(p->read.shm_info[k]);

    tu_memblock *b = tu_memimport_get(p->import, info[TU_PSTREAM_SHM_BLOCKID], info[TU_PSTREAM_SHM_SHMID],
                                      info[TU_PSTREAM_SHM_INDEX], info[TU_PSTREAM_SHM_LENGTH]);
    if (!b && tu_log_ratelimit(TU_LOG_DEBUG))
        tu_log_debug("Failed to import memory block.");

    if (p->receive_memblock_callback) {
        tu_memchunk chunk;
        chunk.memblock = b;
        chunk.index = 0;
        chunk.length = b ? tu_memblock_get_length(b) : info[TU_PSTREAM_SHM_LENGTH];

        uint32_t flags = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_FLAGS);
        p->receive_memblock_callback(
            p, descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_CHANNEL),
            descriptor_offset(p->read.descriptor), (tu_seek_mode_t) (flags & TU_PSTREAM_FLAG_SEEKMASK),
            &chunk, p->receive_memblock_callback_userdata);
    }

    if (b)
        tu_memblock_unref(b);
}

// A packet frame is complete: hand the packet over.
void reader_deliver_packet(tu_pstream *p) {
    tu_packet *packet = p->read.packet;
    p->read.packet = nullptr;
    if (!packet) {
        // The growing buffer has reached exactly the announced length.
        packet = tu_packet_new_dynamic(p->read.buffer, p->read.buffer_allocated);
        p->read.buffer = nullptr;
        p->read.buffer_allocated = 0;
    }

    tu_creds creds = p->read_creds;
    bool creds_valid = p->read_creds_valid;

    if (p->receive_packet_callback)
        p->receive_packet_callback(p, packet, creds_valid ? &creds : nullptr,
                                   p->receive_packet_callback_userdata);
    tu_packet_unref(packet);
}

// The current part (descriptor or payload) of the frame being read has grown by r bytes: check a
// completed descriptor, hand on audio, deliver a completed frame. -1 ends the stream.
int reader_took(tu_pstream *p, size_t r) {
    size_t before = p->read.index;
    p->read.index += r;

    if (p->read.index == DESCRIPTOR_SIZE) {
        int k = reader_start_frame(p);
        if (k < 0)
            return -1;
        if (k > 0)
            reader_reset(p);
        return 0;
    }
    if (p->read.index < DESCRIPTOR_SIZE)
        return 0;

    if (p->read.kind == read_kind::memblock) {
        // Hand on exactly the bytes just added, at once.
        if (p->receive_memblock_callback) {
            tu_memchunk chunk;
            chunk.memblock = p->read.memblock;
            chunk.index = before - DESCRIPTOR_SIZE - p->read.memblock_base;
            chunk.length = r;

            uint32_t flags = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_FLAGS);
            p->receive_memblock_callback(
                p, descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_CHANNEL),
                descriptor_offset(p->read.descriptor), (tu_seek_mode_t) (flags & TU_PSTREAM_FLAG_SEEKMASK),
                &chunk, p->receive_memblock_callback_userdata);
        }
        // The rest of the frame continues right after these bytes.
        p->read.descriptor[TU_PSTREAM_DESCRIPTOR_OFFSET_HI] = 0;
        p->read.descriptor[TU_PSTREAM_DESCRIPTOR_OFFSET_LO] = 0;
        p->read.descriptor[TU_PSTREAM_DESCRIPTOR_FLAGS] = 0;
    }

    size_t length = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_LENGTH);
    if (p->read.index < length + DESCRIPTOR_SIZE)
        return 0;

    if (p->read.kind == read_kind::packet)
        reader_deliver_packet(p);
    else if (p->read.kind == read_kind::shm)
        reader_deliver_shm(p);
    reader_reset(p);
    return 0;
}

// Where the next bytes of the frame being read go (the descriptor or the payload), and how many
// fit there. For inline audio the receiving block is acquired and returned in *acquired.
void reader_target(tu_pstream *p, uint8_t **d, size_t *l, tu_memblock **acquired) {
    if (p->read.index < DESCRIPTOR_SIZE) {
        *d = reinterpret_cast<uint8_t *>(p->read.descriptor) + p->read.index;
        *l = DESCRIPTOR_SIZE - p->read.index;
        *acquired = nullptr;
    } else
        reader_payload_target(p, d, l, acquired);
}

// Passes n bytes that one read left in the read-ahead buffer on to the frames they belong to;
// creds, when not null, came with them. Stops early only when the stream ends: -1 for a
// malformed frame, 0 when a callback unlinked the stream.
int reader_take_ahead(tu_pstream *p, size_t n, const tu_creds *creds) {
    const uint8_t *src = p->read.ahead;

    while (n > 0) {
        if (!is_alive(p))
            return 0;

        uint8_t *d;
        size_t l;
        tu_memblock *acquired;
        reader_target(p, &d, &l, &acquired);
        size_t k = std::min(l, n);
        memcpy(d, src, k);
        if (acquired)
            tu_memblock_release(acquired);
        src += k;
        n -= k;

        if (creds) {
            p->read_creds = *creds;
            p->read_creds_valid = true;
        }
        if (reader_took(p, k) < 0)
            return -1;
    }
    return 0;
}

// The reads of one pass; -1 ends the stream.
int do_read(tu_pstream *p) {
    for (int calls = 0; calls < PASS_CALLS_MAX && is_alive(p); calls++) {
        struct iovec iov[2];
        size_t n = 0, direct = 0;
        tu_memblock *acquired = nullptr;

        if (p->read.index >= DESCRIPTOR_SIZE) {
            size_t length = descriptor_word(p->read.descriptor, TU_PSTREAM_DESCRIPTOR_LENGTH);
            if (length - (p->read.index - DESCRIPTOR_SIZE) >= READ_AHEAD_SIZE) {
                // A long payload goes straight into place; the next descriptor comes along.
                uint8_t *d;
                reader_payload_target(p, &d, &direct, &acquired);
                iov[n++] = {d, direct};
                iov[n++] = {p->read.ahead, DESCRIPTOR_SIZE};
            }
        }
        if (n == 0)
            iov[n++] = {p->read.ahead, READ_AHEAD_SIZE};
        const size_t offered = direct + iov[n - 1].iov_len;

        tu_creds creds;
        tu_bool_t creds_valid = false;
        ssize_t r = tu_iochannel_read_vec_with_creds(p->io, iov, n, &creds, &creds_valid);
        int saved_errno = errno;
        if (acquired)
            tu_memblock_release(acquired);
        if (r < 0 && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK))
            return 0; // nothing more for now; the channel watches again
        if (r <= 0)
            return -1;

        size_t into_place = std::min((size_t) r, direct);
        if (into_place > 0) {
            if (creds_valid) {
                p->read_creds = creds;
                p->read_creds_valid = true;
            }
            if (reader_took(p, into_place) < 0)
                return -1;
        }
        if ((size_t) r > into_place &&
            reader_take_ahead(p, (size_t) r - into_place, creds_valid ? &creds : nullptr) < 0)
            return -1;

        // A short read has emptied the socket for now.
        if ((size_t) r < offered)
            break;
    }
    return 0;
}

// Lays out the frame of item i in f, lending its block by reference if shared memory is on.
void writer_layout(tu_pstream *p, out_frame *f, item_info *i) {
    *f = out_frame{};
    f->item = i;
    f->header_length = DESCRIPTOR_SIZE;
    f->send_creds = i->with_creds;

    uint32_t *d = f->words.descriptor;
    d[TU_PSTREAM_DESCRIPTOR_LENGTH] = 0;
    d[TU_PSTREAM_DESCRIPTOR_CHANNEL] = htonl(CHANNEL_PACKET);
    d[TU_PSTREAM_DESCRIPTOR_OFFSET_HI] = 0;
    d[TU_PSTREAM_DESCRIPTOR_OFFSET_LO] = 0;
    d[TU_PSTREAM_DESCRIPTOR_FLAGS] = 0;

    switch (i->type) {
        case TU_PSTREAM_ITEM_PACKET:
            d[TU_PSTREAM_DESCRIPTOR_LENGTH] = htonl((uint32_t) i->packet->length);
            f->data = i->packet->data;
            f->payload_length = i->packet->length;
            break;

        case TU_PSTREAM_ITEM_SHMRELEASE:
        case TU_PSTREAM_ITEM_SHMREVOKE:
            d[TU_PSTREAM_DESCRIPTOR_FLAGS] = htonl(i->type == TU_PSTREAM_ITEM_SHMRELEASE
                                                       ? TU_PSTREAM_FLAG_SHMRELEASE
                                                       : TU_PSTREAM_FLAG_SHMREVOKE);
            d[TU_PSTREAM_DESCRIPTOR_OFFSET_HI] = htonl(i->block_id);
            break;

        case TU_PSTREAM_ITEM_MEMBLOCK: {
            uint32_t flags = (uint32_t) i->seek_mode & TU_PSTREAM_FLAG_SEEKMASK;
            d[TU_PSTREAM_DESCRIPTOR_CHANNEL] = htonl(i->channel);
            d[TU_PSTREAM_DESCRIPTOR_OFFSET_HI] = htonl((uint32_t) ((uint64_t) i->offset >> 32));
            d[TU_PSTREAM_DESCRIPTOR_OFFSET_LO] = htonl((uint32_t) (uint64_t) i->offset);

            bool sent_by_reference = false;
            if (p->use_shm) {
                tu_assert(p->export_);
                uint32_t block_id, shm_id;
                size_t offset, length;
                if (tu_memexport_put(p->export_, i->chunk.memblock, &block_id, &shm_id, &offset,
                                     &length) == 0) {
                    flags |= TU_PSTREAM_FLAG_SHMDATA;
                    d[TU_PSTREAM_DESCRIPTOR_LENGTH] = htonl((uint32_t) SHM_INFO_SIZE);
                    f->words.shm_info[TU_PSTREAM_SHM_BLOCKID] = htonl(block_id);
                    f->words.shm_info[TU_PSTREAM_SHM_SHMID] = htonl(shm_id);
                    f->words.shm_info[TU_PSTREAM_SHM_INDEX] = htonl((uint32_t) (offset + i->chunk.index));
                    f->words.shm_info[TU_PSTREAM_SHM_LENGTH] = htonl((uint32_t) i->chunk.length);
                    f->header_length = sizeof(frame_words);
                    sent_by_reference = true;
                }
            }
            if (!sent_by_reference) {
                // The payload comes from the item's block, which the item keeps referenced.
                d[TU_PSTREAM_DESCRIPTOR_LENGTH] = htonl((uint32_t) i->chunk.length);
                f->payload_length = i->chunk.length;
            }
            d[TU_PSTREAM_DESCRIPTOR_FLAGS] = htonl(flags);
            break;
        }
    }
}

// r bytes from the front of the laid-out frames have been written. True when a frame was
// completed.
bool writer_advance(tu_pstream *p, size_t r) {
    bool finished = false;
    while (r > 0) {
        tu_assert(p->write.count > 0);
        const out_frame &f = writer_frame(p, 0);
        size_t k = std::min(r, f.header_length + f.payload_length - p->write.index);
        p->write.index += k;
        r -= k;
        if (p->write.index == f.header_length + f.payload_length) {
            writer_drop_first(p);
            finished = true;
        }
    }
    return finished;
}

// The writes of one pass; -1 ends the stream.
int do_write(tu_pstream *p) {
    for (int calls = 0; calls < PASS_CALLS_MAX && is_alive(p); calls++) {
        struct iovec iov[TU_IOCHANNEL_IOV_MAX];
        tu_memblock *acquired[TU_IOCHANNEL_IOV_MAX];
        size_t n = 0, n_acquired = 0, total = 0;
        bool with_creds = false;

        for (size_t k = 0; n + 2 <= TU_IOCHANNEL_IOV_MAX; k++) {
            if (k == p->write.count) {
                if (k == WRITE_FRAMES_MAX || total >= WRITE_AHEAD_BYTES)
                    break;
                auto *i = static_cast<item_info *>(tu_queue_pop(p->send_queue));
                if (!i)
                    break;
                p->queued_bytes.fetch_sub(item_bytes(i), std::memory_order_relaxed);
                writer_layout(p, &writer_frame(p, k), i);
                p->write.count++;
            }

            out_frame &f = writer_frame(p, k);
            if (f.send_creds) {
                // Credentials cover every byte of the write they go with: only this frame's.
                if (k > 0)
                    break;
                with_creds = true;
            }

            size_t skip = k == 0 ? p->write.index : 0;
            if (skip < f.header_length) {
                iov[n++] = {reinterpret_cast<uint8_t *>(&f.words) + skip, f.header_length - skip};
                total += f.header_length - skip;
            }
            size_t pos = skip > f.header_length ? skip - f.header_length : 0;
            if (pos < f.payload_length) {
                const uint8_t *d = f.data;
                if (!d) {
                    tu_memblock *b = f.item->chunk.memblock;
                    d = static_cast<const uint8_t *>(tu_memblock_acquire(b)) + f.item->chunk.index;
                    acquired[n_acquired++] = b;
                }
                iov[n++] = {const_cast<uint8_t *>(d) + pos, f.payload_length - pos};
                total += f.payload_length - pos;
            }

            if (with_creds)
                break;
        }
        if (n == 0)
            return 0;

        ssize_t r;
        if (with_creds)
            r = tu_iochannel_write_vec_with_creds(p->io, iov, n, &writer_frame(p, 0).item->creds);
        else
            r = tu_iochannel_write_vec(p->io, iov, n);
        int saved_errno = errno;
        for (size_t k = 0; k < n_acquired; k++)
            tu_memblock_release(acquired[k]);

        if (r < 0)
            return saved_errno == EAGAIN || saved_errno == EWOULDBLOCK ? 0 : -1;
        if (with_creds)
            writer_frame(p, 0).send_creds = false;

        if (writer_advance(p, (size_t) r) && p->drain_callback && !tu_pstream_is_pending(p))
            p->drain_callback(p, p->drain_callback_userdata);

        // A short write has filled the socket; its notification brings the next pass.
        if ((size_t) r < total)
            break;
    }
    return 0;
}

void do_something(tu_pstream *p) {
    tu_pstream_ref(p);
    if (p->defer_event)
        p->mainloop->defer_enable(p->defer_event, 0);

    bool failed = false;
    if (is_alive(p) && p->over_limit.load(std::memory_order_relaxed)) {
        tu_log_info("Ending a connection whose peer does not read: more than %zu bytes wait to be sent.",
                    p->send_limit);
        failed = true;
    } else if (is_alive(p)) {
        if (tu_iochannel_is_readable(p->io))
            failed = do_read(p) < 0;
        else if (tu_iochannel_is_hungup(p->io))
            failed = true;
    }
    // A callback of the read step may have unlinked the stream.
    if (!failed && is_alive(p) && tu_iochannel_is_writable(p->io))
        failed = do_write(p) < 0;

    if (failed && is_alive(p)) {
        if (p->die_callback)
            p->die_callback(p, p->die_callback_userdata);
        tu_pstream_unlink(p);
    }
    tu_pstream_unref(p);
}

void io_callback(tu_iochannel *io, void *userdata) {
    auto *p = static_cast<tu_pstream *>(userdata);
    tu_assert(p);
    tu_assert(p->io == io);
    do_something(p);
}

void defer_callback(tu_mainloop_api *m, tu_defer_event *e, void *userdata) {
    auto *p = static_cast<tu_pstream *>(userdata);
    tu_assert(p);
    tu_assert(p->defer_event == e);
    tu_assert(p->mainloop == m);
    do_something(p);
}

// A block borrowed from the peer was dropped. Runs in the thread that dropped it.
void memimport_release_cb(tu_memimport *i, uint32_t block_id, void *userdata) {
    auto *p = static_cast<tu_pstream *>(userdata);
    tu_assert(i);
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) > 0);

    if (!is_alive(p))
        return;
    if (p->release_callback)
        p->release_callback(p, block_id, p->release_callback_userdata);
    else
        tu_pstream_send_release(p, block_id);
}

// A block lent to the peer is taken back.
void memexport_revoke_cb(tu_memexport *e, uint32_t block_id, void *userdata) {
    auto *p = static_cast<tu_pstream *>(userdata);
    tu_assert(e);
    tu_assert(p);
    tu_assert(tu_atomic_load(&p->_ref) > 0);

    if (!is_alive(p))
        return;
    if (p->revoke_callback)
        p->revoke_callback(p, block_id, p->revoke_callback_userdata);
    else
        tu_pstream_send_revoke(p, block_id);
}

#define assert_live_ref(p)                                                                        \
    do {                                                                                          \
        tu_assert(p);                                                                             \
        tu_assert(tu_atomic_load(&(p)->_ref) > 0);                                                \
    } while (0)

} // namespace

tu_pstream *tu_pstream_new(tu_mainloop_api *m, tu_iochannel *io, tu_mempool *pool) {
    tu_assert(m);
    tu_assert(io);
    tu_assert(pool);

    auto *p = new (tu_xmalloc(sizeof(tu_pstream))) tu_pstream{};
    tu_atomic_store(&p->_ref, 1);

    p->io = io;
    tu_iochannel_set_callback(io, io_callback, p);

    p->mainloop = m;
    p->defer_event = m->defer_new(m, defer_callback, p);
    m->defer_enable(p->defer_event, 0);

    p->send_queue = tu_queue_new();
    p->mempool = pool;

    p->import = tu_memimport_new(pool, memimport_release_cb, p);

    // The socket buffers hold at least one largest block, so a block usually crosses in one go.
    size_t max = tu_mempool_block_size_max(pool);
    tu_iochannel_socket_set_rcvbuf(io, max);
    tu_iochannel_socket_set_sndbuf(io, max);

    reader_reset(p);
    return p;
}

void tu_pstream_unlink(tu_pstream *p) {
    tu_assert(p);

    if (p->dead.exchange(true, std::memory_order_acq_rel))
        return;

    // Waits for release hooks running in other threads; they see the stream dead from now on.
    if (p->import) {
        tu_memimport_free(p->import);
        p->import = nullptr;
    }
    if (p->export_) {
        tu_memexport_free(p->export_);
        p->export_ = nullptr;
    }
    if (p->io) {
        tu_iochannel_free(p->io);
        p->io = nullptr;
    }
    if (p->defer_event) {
        p->mainloop->defer_free(p->defer_event);
        p->defer_event = nullptr;
    }

    p->die_callback = nullptr;
    p->drain_callback = nullptr;
    p->receive_packet_callback = nullptr;
    p->receive_memblock_callback = nullptr;
}

tu_pstream *tu_pstream_ref(tu_pstream *p) {
    assert_live_ref(p);
    tu_atomic_inc(&p->_ref);
    return p;
}

void tu_pstream_unref(tu_pstream *p) {
    assert_live_ref(p);
    if (tu_atomic_dec(&p->_ref) > 1)
        return;

    tu_pstream_unlink(p);

    tu_queue_free(p->send_queue, item_free);
    while (p->write.count > 0)
        writer_drop_first(p);
    reader_reset(p);

    p->~tu_pstream();
    tu_xfree(p);
}

void tu_pstream_send_packet(tu_pstream *p, tu_packet *packet, const tu_creds *creds) {
    assert_live_ref(p);
    tu_assert(packet);

    if (!is_alive(p))
        return;

    item_info *i = item_new(TU_PSTREAM_ITEM_PACKET);
    i->packet = tu_packet_ref(packet);
    if ((i->with_creds = !!creds))
        i->creds = *creds;
    queue_item(p, i);
}

void tu_pstream_send_memblock(tu_pstream *p, uint32_t channel, int64_t offset,
                              tu_seek_mode_t seek_mode, const tu_memchunk *chunk) {
    assert_live_ref(p);
    tu_assert(channel != (uint32_t) -1);
    tu_assert(chunk);

    if (!is_alive(p))
        return;
    if (p->use_shm)
        tu_assert(p->export_);

    size_t index = chunk->index, length = chunk->length;
    size_t bsm = tu_mempool_block_size_max(p->mempool);
    bool first = true;

    while (length > 0) {
        item_info *i = item_new(TU_PSTREAM_ITEM_MEMBLOCK);
        size_t n = std::min(length, bsm);

        i->chunk.memblock = tu_memblock_ref(chunk->memblock);
        i->chunk.index = index;
        i->chunk.length = n;
        i->channel = channel;
        // The pieces are consecutive: the caller's seek places the first one, and every later
        // piece continues where the one before it ended.
        i->offset = first ? offset : 0;
        i->seek_mode = first ? seek_mode : TU_SEEK_RELATIVE;
        first = false;

        count_queued(p, i);
        tu_queue_push(p->send_queue, i);
        index += n;
        length -= n;
    }

    enable_work(p);
}

void tu_pstream_send_release(tu_pstream *p, uint32_t block_id) {
    assert_live_ref(p);

    if (!is_alive(p))
        return;

    item_info *i = item_new(TU_PSTREAM_ITEM_SHMRELEASE);
    i->block_id = block_id;
    queue_item(p, i);
}

void tu_pstream_send_revoke(tu_pstream *p, uint32_t block_id) {
    assert_live_ref(p);

    if (!is_alive(p))
        return;

    item_info *i = item_new(TU_PSTREAM_ITEM_SHMREVOKE);
    i->block_id = block_id;
    queue_item(p, i);
}

void tu_pstream_set_receive_packet_callback(tu_pstream *p, tu_pstream_packet_cb_t cb, void *userdata) {
    assert_live_ref(p);
    p->receive_packet_callback = cb;
    p->receive_packet_callback_userdata = userdata;
}

void tu_pstream_set_receive_memblock_callback(tu_pstream *p, tu_pstream_memblock_cb_t cb,
                                              void *userdata) {
    assert_live_ref(p);
    p->receive_memblock_callback = cb;
    p->receive_memblock_callback_userdata = userdata;
}

void tu_pstream_set_drain_callback(tu_pstream *p, tu_pstream_notify_cb_t cb, void *userdata) {
    assert_live_ref(p);
    p->drain_callback = cb;
    p->drain_callback_userdata = userdata;
}

void tu_pstream_set_die_callback(tu_pstream *p, tu_pstream_notify_cb_t cb, void *userdata) {
    assert_live_ref(p);
    p->die_callback = cb;
    p->die_callback_userdata = userdata;
}

void tu_pstream_set_release_callback(tu_pstream *p, tu_pstream_block_id_cb_t cb, void *userdata) {
    assert_live_ref(p);
    p->release_callback = cb;
    p->release_callback_userdata = userdata;
}

void tu_pstream_set_revoke_callback(tu_pstream *p, tu_pstream_block_id_cb_t cb, void *userdata) {
    assert_live_ref(p);
    p->revoke_callback = cb;
    p->revoke_callback_userdata = userdata;
}

void tu_pstream_set_send_limit(tu_pstream *p, size_t bytes) {
    assert_live_ref(p);
    p->send_limit = bytes;
    if (bytes > 0 && p->queued_bytes.load(std::memory_order_relaxed) > bytes) {
        p->over_limit.store(true, std::memory_order_relaxed);
        if (is_alive(p))
            enable_work(p);
    }
}

tu_bool_t tu_pstream_is_pending(tu_pstream *p) {
    assert_live_ref(p);

    if (!is_alive(p))
        return false;
    return p->write.count > 0 || !tu_queue_isempty(p->send_queue);
}

void tu_pstream_enable_shm(tu_pstream *p, tu_bool_t enable) {
    assert_live_ref(p);

    p->use_shm = enable;
    if (enable) {
        if (!p->export_)
            p->export_ = tu_memexport_new(p->mempool, memexport_revoke_cb, p);
    } else if (p->export_) {
        tu_memexport_free(p->export_);
        p->export_ = nullptr;
    }
}

tu_bool_t tu_pstream_get_shm(tu_pstream *p) {
    assert_live_ref(p);
    return p->use_shm;
}
