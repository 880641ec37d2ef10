/*
 * softdev per-pair rings: one single-producer, single-consumer byte ring per
 * (sender, receiver) pair, a shared-memory object created lazily by the
 * sender. A record is [u32 length][u32 pad][header][payload], 8-byte aligned;
 * a length of SD_RING_WRAP sends the reader back to the start. The producer
 * publishes its head only after the whole record is written, so a dead sender
 * leaves no half-written record behind.
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum : uint32_t {
    SD_RING_WRAP     = 0xffffffffu,
    SD_RING_DATA_OFF = 256
};
#define SD_RING_MAGIC 0x676e697276647371ull

struct sd_ring_hdr {
    uint64_t magic;
    uint32_t size;
    uint32_t pad;
    alignas(64) std::atomic<uint64_t> head; /* producer position */
    alignas(64) std::atomic<uint64_t> tail; /* consumer position */
};
static_assert(sizeof(sd_ring_hdr) <= SD_RING_DATA_OFF, "ring header");

struct sd_ring {
    sd_ring_hdr *hdr;
    uint8_t *data;
    uint32_t size;
    size_t map_len;
    char name[192];
};

void sd_ring_name(char *buf, size_t len, int src, uint32_t src_gen, int dst, uint32_t dst_gen)
{
    snprintf(buf, len, "/%s.r%dg%u-%dg%u", sd_cfg.fabric, src, src_gen, dst, dst_gen);
}

static void sd_ring_unmap(sd_ring *r)
{
    if (r == nullptr) {
        return;
    }
    munmap(r->hdr, r->map_len);
    free(r);
}

static sd_ring *sd_ring_map(const char *name, bool create)
{
    int fd = shm_open(name, (create ? O_CREAT : 0) | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    size_t len = SD_RING_DATA_OFF + sd_cfg.ring_size;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    bool fresh = st.st_size == 0;
    if (fresh) {
        if (!create || ftruncate(fd, (off_t)len) != 0) {
            close(fd);
            return nullptr;
        }
    } else {
        len = (size_t)st.st_size;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    sd_ring_hdr *h = (sd_ring_hdr *)p;
    if (fresh) {
        h->size = sd_cfg.ring_size;
        h->head.store(0, std::memory_order_relaxed); /* published by the magic */
        h->tail.store(0, std::memory_order_relaxed);
        __atomic_store_n(&h->magic, SD_RING_MAGIC, __ATOMIC_RELEASE);
    } else {
        uint32_t size = h->size;
        if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != SD_RING_MAGIC || size == 0 ||
            (size & (size - 1)) || SD_RING_DATA_OFF + (size_t)size > len) {
            sd_error("ring %s is malformed; ignored", name);
            munmap(p, len);
            return nullptr;
        }
    }
    sd_ring *r = (sd_ring *)calloc(1, sizeof(sd_ring));
    if (r == nullptr) {
        munmap(p, len);
        return nullptr;
    }
    r->hdr     = h;
    r->data    = (uint8_t *)p + SD_RING_DATA_OFF;
    r->size    = h->size;
    r->map_len = len;
    snprintf(r->name, sizeof(r->name), "%s", name);
    return r;
}

/* Our ring to dst, mapped (and created) on first use; null when it cannot be. */
static sd_ring *sd_ring_out(int dst)
{
    sd_fabric *fab = sd_proc.fab;
    uint32_t dgen  = fab->procs[dst].gen;
    if (sd_proc.out[dst] == nullptr || sd_proc.out_gen[dst] != dgen) {
        char name[192];
        sd_ring_unmap(sd_proc.out[dst]);
        sd_ring_name(name, sizeof(name), sd_proc.slot, sd_proc.slot_gen, dst, dgen);
        sd_proc.out[dst]     = sd_ring_map(name, true);
        sd_proc.out_gen[dst] = dgen;
        if (sd_proc.out[dst] == nullptr) {
            sd_error("cannot create ring %s: %m", name);
            return nullptr;
        }
    }
    /* Set on every push: a reader may have cleared it for our slot's previous owner. */
    if (!(fab->procs[dst].inbound.load(std::memory_order_relaxed) & (1ull << sd_proc.slot))) {
        fab->procs[dst].inbound.fetch_or(1ull << sd_proc.slot, std::memory_order_release);
    }
    return sd_proc.out[dst];
}

/*
 * Reserves a record for a packet of payload_len bytes in our ring to dst:
 * 0 (fill s->payload, then commit), EAGAIN when the ring is full (the reader
 * is woken to drain it), ECONNREFUSED when the peer is gone. Nothing is
 * visible to the reader before the commit.
 */
int sd_ring_reserve(int dst, uint32_t payload_len, sd_ring_slot *s)
{
    sd_fabric *fab = sd_proc.fab;
    if (dst < 0 || dst >= SD_MAX_PROCS ||
        fab->procs[dst].state.load(std::memory_order_acquire) == SD_PROC_FREE) {
        return ECONNREFUSED;
    }
    sd_ring *r = sd_ring_out(dst);
    if (r == nullptr) {
        return ECONNREFUSED;
    }
    uint32_t rec = (8 + SD_PKT_HDR_LEN + payload_len + 7) & ~7u;
    if (rec > r->size / 2) {
        return ECONNREFUSED;
    }
    uint64_t head   = r->hdr->head.load(std::memory_order_relaxed);
    uint64_t tail   = r->hdr->tail.load(std::memory_order_acquire);
    uint32_t pos    = (uint32_t)(head & (r->size - 1));
    uint32_t contig = r->size - pos;
    uint64_t need   = contig < rec ? (uint64_t)contig + rec : rec;
    if (head + need - tail > r->size) {
        sd_fabric_wake(dst, true);
        return EAGAIN;
    }
    if (contig < rec) {
        /* The reader finds this marker only once head passes it, at the commit. */
        *(uint32_t *)(r->data + pos) = SD_RING_WRAP;
        head += contig;
        pos = 0;
    }
    s->ring    = r;
    s->dst     = dst;
    s->head    = head;
    s->rec     = rec;
    s->rec_ptr = r->data + pos;
    s->payload = s->rec_ptr + 8 + SD_PKT_HDR_LEN;
    return 0;
}

/* Publishes a reserved record; the reader's engine is woken if it must deliver. */
void sd_ring_commit(sd_ring_slot *s, const sd_pkt_hdr *hdr)
{
    *(uint32_t *)s->rec_ptr = SD_PKT_HDR_LEN + hdr->len;
    memcpy(s->rec_ptr + 8, hdr, SD_PKT_HDR_LEN);
    s->ring->hdr->head.store(s->head + s->rec, std::memory_order_release);
    if (hdr->type == SD_PKT_UD_SEND) {
        sd_fabric_wake_ud(s->dst, hdr->dqpn);
    } else {
        sd_fabric_wake(s->dst, false);
    }
}

/* The same for connected traffic, whose packets say what they complete there. */
void sd_ring_commit_rc(sd_ring_slot *s, const sd_rc_hdr *hdr)
{
    *(uint32_t *)s->rec_ptr = SD_PKT_HDR_LEN + hdr->len;
    memcpy(s->rec_ptr + 8, hdr, SD_PKT_HDR_LEN);
    s->ring->hdr->head.store(s->head + s->rec, std::memory_order_release);
    sd_fabric_wake_rc(s->dst, hdr);
}

/* 0 when queued, EAGAIN when the ring is full, ECONNREFUSED when the peer is gone. */
int sd_ring_push(int dst, const sd_pkt_hdr *hdr, const void *payload)
{
    sd_ring_slot s;
    int r = sd_ring_reserve(dst, hdr->len, &s);
    if (r != 0) {
        return r;
    }
    if (hdr->len) {
        memcpy(s.payload, payload, hdr->len);
    }
    sd_ring_commit(&s, hdr);
    return 0;
}

static unsigned sd_ring_drain_one(sd_ring *r, int src, unsigned budget)
{
    unsigned n    = 0;
    uint64_t tail = r->hdr->tail.load(std::memory_order_relaxed);
    uint64_t head = r->hdr->head.load(std::memory_order_acquire);
    while (tail != head && n < budget) {
        if (head - tail > r->size) {
            sd_error("ring %s: head %lu tail %lu out of range; dropping its contents", r->name,
                     (unsigned long)head, (unsigned long)tail);
            tail = head;
            break;
        }
        uint32_t pos = (uint32_t)(tail & (r->size - 1));
        uint32_t len = *(volatile uint32_t *)(r->data + pos);
        if (len == SD_RING_WRAP) {
            tail += r->size - pos;
            continue;
        }
        uint32_t rec = (8 + len + 7) & ~7u;
        if (len < SD_PKT_HDR_LEN || rec > r->size - pos || tail + rec > head) {
            sd_error("ring %s: malformed record (length %u at %u); dropping its contents", r->name,
                     len, pos);
            tail = head;
            break;
        }
        sd_pkt_hdr hdr;
        memcpy(&hdr, r->data + pos + 8, SD_PKT_HDR_LEN);
        const uint8_t *payload = r->data + pos + 8 + SD_PKT_HDR_LEN;
        if (hdr.len != len - SD_PKT_HDR_LEN) {
            sd_error("ring %s: packet length %u does not match record length %u; dropped", r->name,
                     hdr.len, len);
        } else if (hdr.type == SD_PKT_UD_SEND) {
            sd_ud_deliver(&hdr, payload);
        } else {
            sd_rc_hdr rh;
            memcpy(&rh, &hdr, sizeof(rh));
            if (rh.type == SD_PKT_RC_REQ) {
                sd_resp_request(src, &rh, payload);
            } else if (rh.type == SD_PKT_RC_ABORT) {
                sd_resp_abort(src, &rh);
            } else {
                sd_rc_answer(&rh, payload);
            }
        }
        tail += rec;
        ++n;
    }
    r->hdr->tail.store(tail, std::memory_order_release);
    return n;
}

static void sd_ring_in_drop(unsigned i)
{
    int src           = sd_proc.in_src[i];
    sd_proc.in[src]   = nullptr;
    sd_proc.in_src[i] = sd_proc.in_src[--sd_proc.n_in];
}

/*
 * Drains the inbound rings round robin, at most budget packets each, then
 * closes the compressed groups the deliveries opened. A ring whose writer has
 * gone (slot freed or reused) is read to its end first, then unlinked;
 * packets in flight when a sender exits are still delivered.
 */
unsigned sd_ring_drain(unsigned budget)
{
    sd_fabric *fab = sd_proc.fab;
    if (fab == nullptr) {
        return 0;
    }
    sd_fab_proc *me = &fab->procs[sd_proc.slot];
    uint64_t bits   = me->inbound.load(std::memory_order_acquire);
    unsigned total  = 0;
    /* New writers first: map their rings. */
    for (uint64_t b = bits; b != 0; b &= b - 1) {
        int src = __builtin_ctzll(b);
        if (sd_proc.in[src] != nullptr) {
            continue;
        }
        uint32_t sgen = fab->procs[src].gen;
        char name[192];
        sd_ring_name(name, sizeof(name), src, sgen, sd_proc.slot, sd_proc.slot_gen);
        sd_ring *r = sd_ring_map(name, false);
        if (r == nullptr) {
            /* A writer that took the slot meanwhile sets its bit again at
             * its next push. */
            if (fab->procs[src].state.load(std::memory_order_acquire) == SD_PROC_FREE) {
                me->inbound.fetch_and(~(1ull << src), std::memory_order_relaxed);
            }
            continue;
        }
        sd_proc.in[src]                = r;
        sd_proc.in_gen[src]            = sgen;
        sd_proc.in_src[sd_proc.n_in++] = src;
    }
    for (unsigned i = sd_proc.n_in; i-- > 0;) {
        int src    = sd_proc.in_src[i];
        sd_ring *r = sd_proc.in[src];
        if (r->hdr->head.load(std::memory_order_acquire) !=
            r->hdr->tail.load(std::memory_order_relaxed)) {
            total += sd_ring_drain_one(r, src, budget);
        }
        uint32_t sgen = fab->procs[src].gen;
        bool gone     = fab->procs[src].state.load(std::memory_order_acquire) == SD_PROC_FREE;
        if ((sd_proc.in_gen[src] != sgen || gone) &&
            r->hdr->tail.load(std::memory_order_relaxed) ==
                r->hdr->head.load(std::memory_order_acquire)) {
            shm_unlink(r->name);
            sd_ring_unmap(r);
            sd_ring_in_drop(i);
            if (gone && fab->procs[src].state.load(std::memory_order_acquire) == SD_PROC_FREE) {
                me->inbound.fetch_and(~(1ull << src), std::memory_order_relaxed); /* as above */
            }
        }
    }
    for (uint32_t i = sd_proc.cmp_cqs.count; i-- > 0;) {
        sd_cq_flush_pending(sd_proc.cmp_cqs.item[i]);
    }
    /* Answers go out once per pass: acknowledgements of one requester merge. */
    if (sd_proc.resp_q.count != 0) {
        sd_resp_flush_all();
    }
    return total;
}

void sd_rx_sync()
{
    pthread_mutex_lock(&sd_proc.lock);
    sd_ring_drain(UINT32_MAX);
    pthread_mutex_unlock(&sd_proc.lock);
}

/* A dead peer: our ring to it goes; its ring to us is drained first. */
void sd_ring_forget_peer(int slot)
{
    sd_ring_unmap(sd_proc.out[slot]);
    sd_proc.out[slot] = nullptr;
}

/* At detach: drop every mapping (our inbound rings are unlinked with our slot). */
void sd_ring_close_all()
{
    for (int s = 0; s < SD_MAX_PROCS; ++s) {
        sd_ring_forget_peer(s);
        sd_ring_unmap(sd_proc.in[s]);
        sd_proc.in[s] = nullptr;
    }
    sd_proc.n_in = 0;
}
