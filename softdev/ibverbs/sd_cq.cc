/*
 * softdev completion queues and completion channels. Completion entries use
 * the direct driver's format (64-byte entries found by owner bit); the verbs
 * poll decodes them, so both drivers read the same bytes. The engine is the
 * only producer; it writes the entry, then op_own with release.
 */
#include "sd.h"
#include "sd_fabric.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    SD_POLL_BUDGET = 64
}; /* packets per ring per poll */

SD_API struct ibv_comp_channel *ibv_create_comp_channel(struct ibv_context *context)
{
    int fds[2];
    if (sd_ctx_dead(sd_ctx(context))) {
        errno = EIO;
        return nullptr;
    }
    sd_channel *ch = (sd_channel *)calloc(1, sizeof(*ch));
    if (ch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (pipe2(fds, O_CLOEXEC) != 0) {
        free(ch);
        return nullptr;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    pthread_mutex_init(&ch->held_lock, nullptr);
    ch->super.context = context;
    ch->super.fd      = fds[0];
    ch->super.refcnt  = 0;
    ch->wr_fd         = fds[1];
    return &ch->super;
}

SD_API int ibv_destroy_comp_channel(struct ibv_comp_channel *channel)
{
    sd_channel *ch = sd_container_of(channel, sd_channel, super);
    if (ch->users.load(std::memory_order_acquire) != 0) {
        sd_error("destroying a completion channel still used by %d CQ(s)",
                 ch->users.load(std::memory_order_relaxed));
        return EBUSY;
    }
    close(ch->super.fd);
    close(ch->wr_fd);
    pthread_mutex_destroy(&ch->held_lock);
    free(ch);
    return 0;
}

trv5_cqe64 *sd_cq_entry(sd_cq *cq, uint32_t index)
{
    uint8_t *e = cq->buf + (size_t)(index & (cq->size - 1)) * cq->cqe_size;
    return (trv5_cqe64 *)(e + cq->cqe_size - 64);
}

sd_cq *sd_cq_by_handle(uint32_t handle, uint32_t gen)
{
    if (handle >= SD_MAX_CQS) {
        return nullptr;
    }
    sd_cq *cq = sd_proc.cqs[handle];
    return (cq != nullptr && cq->gen == gen) ? cq : nullptr;
}

const char *sd_ctx_getenv(sd_context *ctx, const char *name)
{
    if (ctx->use_priv_env) {
        for (unsigned i = 0; i < ctx->priv_env_count; ++i) {
            if (strcmp(ctx->priv_env[i][0], name) == 0) {
                return ctx->priv_env[i][1];
            }
        }
        return nullptr;
    }
    return getenv(name);
}

SD_API struct ibv_cq *ibv_create_cq(struct ibv_context *context, int cqe, void *cq_context,
                                    struct ibv_comp_channel *channel, int comp_vector)
{
    sd_context *ctx = sd_ctx(context);
    if (sd_ctx_dead(ctx)) {
        errno = EIO;
        return nullptr;
    }
    if (cqe < 1 || (uint32_t)cqe > sd_cfg.max_cqe || comp_vector < 0 ||
        comp_vector >= context->num_comp_vectors) {
        errno = EINVAL;
        return nullptr;
    }
    const char *cs    = sd_ctx_getenv(ctx, "TRV5_CQE_SIZE");
    unsigned cqe_size = (cs != nullptr && strcmp(cs, "128") == 0) ? 128 : 64;
    uint32_t size     = sd_roundup_pow2((uint32_t)cqe + 1);
    sd_cq *cq         = (sd_cq *)calloc(1, sizeof(*cq));
    if (cq == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    cq->buf = (uint8_t *)aligned_alloc(4096, ((size_t)size * cqe_size + 4095) & ~(size_t)4095);
    cq->aux = (sd_cqe_aux *)calloc(size, sizeof(sd_cqe_aux));
    if (cq->buf == nullptr || cq->aux == nullptr) {
        free(cq->buf);
        free(cq->aux);
        free(cq);
        errno = ENOMEM;
        return nullptr;
    }
    memset(cq->buf, 0, (size_t)size * cqe_size);
    cq->size     = size;
    cq->log_size = sd_ilog2(size);
    cq->cqe_size = cqe_size;
    /* Every entry starts invalid and owned by the adapter for lap 0. */
    for (uint32_t i = 0; i < size; ++i) {
        sd_cq_entry(cq, i)->op_own = (TRV5_CQE_INVALID << 4) | TRV5_CQE_OWNER_MASK;
    }
    pthread_spin_init(&cq->poll_lock, PTHREAD_PROCESS_PRIVATE);
    cq->super.context    = context;
    cq->super.channel    = channel;
    cq->super.cq_context = cq_context;
    cq->super.cqe        = (int)size - 1;
    pthread_mutex_init(&cq->super.mutex, nullptr);
    pthread_cond_init(&cq->super.cond, nullptr);

    pthread_mutex_lock(&sd_proc.lock);
    uint32_t h;
    for (h = 0; h < SD_MAX_CQS && sd_proc.cqs[h] != nullptr; ++h) {
        ;
    }
    if (h == SD_MAX_CQS) {
        pthread_mutex_unlock(&sd_proc.lock);
        free(cq->buf);
        free(cq->aux);
        free(cq);
        errno = ENOMEM;
        return nullptr;
    }
    cq->gen          = ++sd_proc.cq_gen[h];
    cq->super.handle = h;
    sd_proc.cqs[h]   = cq;
    if (channel) {
        sd_container_of(channel, sd_channel, super)->users.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return &cq->super;
}

SD_API int ibv_destroy_cq(struct ibv_cq *ibcq)
{
    sd_cq *cq = sd_cq_of(ibcq);
    if (cq->users.load(std::memory_order_acquire) != 0) {
        sd_error("destroying a CQ still used by %d queue(s)",
                 cq->users.load(std::memory_order_relaxed));
        return EBUSY;
    }
    pthread_mutex_lock(&cq->super.mutex);
    uint32_t unacked = cq->events_got - cq->super.comp_events_completed;
    pthread_mutex_unlock(&cq->super.mutex);
    if (unacked != 0) {
        /* Real verbs would wait here forever. */
        sd_error("destroying a CQ with %u unacknowledged completion event(s)", unacked);
        return EBUSY;
    }
    pthread_mutex_lock(&sd_proc.lock);
    if (sd_proc.cqs[ibcq->handle] == cq) {
        sd_proc.cqs[ibcq->handle] = nullptr;
    }
    sd_proc.cmp_cqs.remove(cq);
    /* seq_cst as every take of the arm: it pairs with the look at pi of
     * sd_req_notify_cq (an arm is taken once, by a fire or here). */
    if (cq->arm.exchange(0, std::memory_order_seq_cst) != 0) {
        sd_fabric_want_rx(-1);
    }
    if (cq->direct) {
        sd_fabric_want_rx(-1);
    }
    if (ibcq->channel) {
        sd_container_of(ibcq->channel, sd_channel, super)
            ->users.fetch_sub(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&sd_proc.lock);
    free(cq->buf);
    free(cq->aux);
    free(cq);
    return 0;
}

SD_API int ibv_resize_cq(struct ibv_cq *cq, int cqe)
{
    return EOPNOTSUPP;
}

/*
 * A thread about to block for a completion event first looks for it
 * itself: it drains the rings (which fires the armed CQs that what arrived
 * completes), as a verbs poll does, for a while. Otherwise the event takes
 * two wake-ups of sleeping threads, the engine's and then this one's, each
 * far slower than a polled completion; a program that waits for events in a
 * ping-pong then runs many times slower than one that polls. How long it
 * looks follows the waits it has seen: at least SD_EVENT_LOOK_NS, up to
 * twice the last wait that blocked (at most SD_EVENT_LOOK_MAX_NS), so that
 * a peer that takes a little longer still finds it looking, and an idle
 * program costs one short spell per event.
 */
enum : uint64_t {
    SD_EVENT_LOOK_NS     = 200000,
    SD_EVENT_LOOK_MAX_NS = 2000000,
};

static int sd_cq_drain_here(bool try_lock);

static bool sd_channel_pending(sd_channel *ch)
{
    return ch->fired.load(std::memory_order_acquire) != ch->taken.load(std::memory_order_relaxed);
}

/* Counts this process's threads as looking for a while (sd_fab_looking). */
static void sd_cq_looking(std::atomic<uint32_t> *looked)
{
    uint32_t until = sd_drain_stamp() + SD_LOOK_GRACE;
    if (looked->load(std::memory_order_relaxed) != until) {
        looked->store(until, std::memory_order_seq_cst);
    }
}

/* Writes the records held for lookers into the pipe (under held_lock): the
 * last looker left. */
static void sd_channel_release_held(sd_channel *ch)
{
    for (uint32_t i = 0; i < ch->held_n; ++i) {
        if (write(ch->wr_fd, &ch->held[i], sizeof(ch->held[i])) != (ssize_t)sizeof(ch->held[i])) {
            sd_warn("completion event lost (%m)");
            ch->taken.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ch->held_n = 0;
}

/* What sd_cq_event_look leaves to the caller. */
enum sd_look_result {
    SD_LOOK_HANDED, /* a record, handed over without the pipe */
    SD_LOOK_READ,   /* read the pipe: a record is there, or the wait does not block */
    SD_LOOK_BLOCK,  /* read the pipe, which blocks until an event comes */
};

static sd_look_result sd_cq_event_look(sd_channel *ch, sd_chan_rec *out)
{
    if (sd_proc.fab == nullptr || sd_proc.slot < 0 || sd_proc.forked_child ||
        sd_channel_pending(ch)) {
        return SD_LOOK_READ;
    }
    /* Only a blocking wait: a non-blocking one answers at once, as before.
     * A channel found blocking is asked again only before a wait blocks
     * (a system call costs as much as the rest of the look). */
    if (!ch->blocking.load(std::memory_order_relaxed)) {
        int fl = fcntl(ch->super.fd, F_GETFL);
        if (fl < 0 || (fl & O_NONBLOCK) != 0) {
            return SD_LOOK_READ;
        }
        ch->blocking.store(true, std::memory_order_relaxed);
    }
    pthread_mutex_lock(&ch->held_lock);
    ++ch->lookers;
    pthread_mutex_unlock(&ch->held_lock);
    std::atomic<uint32_t> *looked = &sd_proc.fab->procs[sd_proc.slot].looked;
    uint64_t start                = sd_now_ns();
    uint64_t span                 = ch->spin_ns.load(std::memory_order_relaxed);
    span                          = span > SD_EVENT_LOOK_NS ? span : SD_EVENT_LOOK_NS;
    bool found                    = false;
    for (unsigned k = 0;; ++k) {
        sd_cq_looking(looked);
        sd_cq_drain_here(true);
        if (sd_channel_pending(ch)) {
            found = true;
            break;
        }
        if (k % 16 == 15 && sd_now_ns() - start >= span) {
            break;
        }
        sd_cpu_relax();
    }
    pthread_mutex_lock(&ch->held_lock);
    bool handed = ch->held_n != 0;
    if (handed) {
        *out = ch->held[0];
        memmove(&ch->held[0], &ch->held[1], (ch->held_n - 1) * sizeof(ch->held[0]));
        --ch->held_n;
    }
    if (--ch->lookers == 0) {
        sd_channel_release_held(ch);
    }
    pthread_mutex_unlock(&ch->held_lock);
    if (handed) {
        /* Still counted for a while: the caller arms its CQ and polls,
         * and is back here soon, as event loops are. */
        return SD_LOOK_HANDED;
    }
    if (found) {
        return SD_LOOK_READ;
    }
    int fl = fcntl(ch->super.fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK) != 0) {
        ch->blocking.store(false, std::memory_order_relaxed);
    }
    /* It blocks: cleared before the last look, so that a sender that saw it
     * set (and left the engine asleep) pushed before this drain. */
    looked->store(0, std::memory_order_seq_cst);
    sd_cq_drain_here(false);
    return sd_channel_pending(ch) ? SD_LOOK_READ : SD_LOOK_BLOCK;
}

SD_API int ibv_get_cq_event(struct ibv_comp_channel *channel, struct ibv_cq **cq_out,
                            void **cq_context)
{
    sd_channel *ch = sd_container_of(channel, sd_channel, super);
    for (;;) {
        uint64_t t0 = sd_now_ns();
        sd_chan_rec rec;
        sd_look_result look = sd_cq_event_look(ch, &rec);
        bool blocked        = look == SD_LOOK_BLOCK;
        if (look != SD_LOOK_HANDED) {
            ssize_t n = read(channel->fd, &rec, sizeof(rec));
            if (n < 0) {
                return -1;
            }
            if (n != (ssize_t)sizeof(rec)) {
                errno = EIO;
                return -1;
            }
        }
        ch->taken.fetch_add(1, std::memory_order_relaxed);
        /* A wait that blocked: the next one looks for up to twice as long. */
        if (blocked) {
            uint64_t waited = sd_now_ns() - t0;
            uint64_t next   = waited <= SD_EVENT_LOOK_MAX_NS / 2 ? 2 * waited : SD_EVENT_LOOK_NS;
            ch->spin_ns.store(next, std::memory_order_relaxed);
        }
        pthread_mutex_lock(&sd_proc.lock);
        sd_cq *cq = sd_cq_by_handle(rec.handle, rec.gen);
        if (cq != nullptr) {
            pthread_mutex_lock(&cq->super.mutex);
            ++cq->events_got;
            pthread_mutex_unlock(&cq->super.mutex);
        }
        pthread_mutex_unlock(&sd_proc.lock);
        if (cq == nullptr) {
            continue; /* event of a destroyed CQ */
        }
        *cq_out     = &cq->super;
        *cq_context = cq->super.cq_context;
        return 0;
    }
}

SD_API void ibv_ack_cq_events(struct ibv_cq *cq, unsigned int nevents)
{
    pthread_mutex_lock(&cq->mutex);
    cq->comp_events_completed += nevents;
    pthread_mutex_unlock(&cq->mutex);
}

static void sd_cq_fire(sd_cq *cq)
{
    if (cq->super.channel == nullptr) {
        return;
    }
    sd_channel *ch  = sd_container_of(cq->super.channel, sd_channel, super);
    sd_chan_rec rec = {cq->super.handle, cq->gen};
    sd_trace("cq %u: event", cq->super.handle);
    pthread_mutex_lock(&ch->held_lock);
    if (ch->lookers != 0 && ch->held_n < SD_CHAN_HELD) {
        ch->held[ch->held_n++] = rec;
        ch->fired.fetch_add(1, std::memory_order_release);
        pthread_mutex_unlock(&ch->held_lock);
        return;
    }
    pthread_mutex_unlock(&ch->held_lock);
    if (write(ch->wr_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) {
        sd_warn("completion event lost (%m)");
        return;
    }
    ch->fired.fetch_add(1, std::memory_order_release);
}

/* op_own as the caller loaded it: the engine thread may publish the entry's
 * op_own while an arming call looks, so it is read once, with acquire. */
static bool sd_cqe_solicited(const trv5_cqe64 *e, uint8_t op_own)
{
    unsigned op = op_own >> 4;
    /* Error completions wake solicited-only waiters too. */
    return op == TRV5_CQE_REQ_ERR || op == TRV5_CQE_RESP_ERR ||
           (sd_be32(e->flags_rqpn) & TRV5_CQE_FLAGS_SOLICITED);
}

/*
 * Which completions of qp need our engine (SD_POLLED_*): none that go to a
 * CQ polled through verbs (the poll itself drains the rings), but those that
 * fire an armed CQ (its waiter sleeps; armed for solicited completions only,
 * the solicited ones) or land in a direct CQ (nobody calls us to drain).
 */
static uint8_t sd_qp_polled(const sd_qp *qp)
{
    uint8_t polled = 0;
    if (qp->super.recv_cq != nullptr) {
        sd_cq *rcq = sd_cq_of(qp->super.recv_cq);
        int arm    = rcq->arm.load(std::memory_order_seq_cst);
        if (!rcq->direct && arm == 0) {
            polled |= SD_POLLED_RX | SD_POLLED_RX_UNSOLICITED;
        } else if (!rcq->direct && arm == SD_ARM_SOLICITED) {
            polled |= SD_POLLED_RX_UNSOLICITED;
        }
    }
    sd_cq *scq = sd_cq_of(qp->super.send_cq);
    if (!scq->direct && scq->arm.load(std::memory_order_seq_cst) == 0) {
        polled |= SD_POLLED_TX;
    }
    return polled;
}

/*
 * Tells the senders what the queue pairs using this CQ need of our engine.
 * Every change of arm or direct is followed by this, under the lock, so the
 * last bits written match the CQs.
 */
void sd_cq_publish_polled(sd_cq *cq)
{
    for (sd_qp *qp = cq->rx_qps; qp != nullptr; qp = qp->rx_next) {
        sd_fabric_set_polled(qp->super.qp_num, sd_qp_polled(qp));
    }
    for (sd_qp *qp = cq->tx_qps; qp != nullptr; qp = qp->tx_next) {
        sd_fabric_set_polled(qp->super.qp_num, sd_qp_polled(qp));
    }
}

void sd_cq_link_qp(sd_qp *qp)
{
    sd_cq *scq  = sd_cq_of(qp->super.send_cq);
    qp->tx_next = scq->tx_qps;
    scq->tx_qps = qp;
    if (qp->super.recv_cq != nullptr) {
        sd_cq *rcq  = sd_cq_of(qp->super.recv_cq);
        qp->rx_next = rcq->rx_qps;
        rcq->rx_qps = qp;
    }
    sd_fabric_set_polled(qp->super.qp_num, sd_qp_polled(qp));
}

void sd_cq_unlink_qp(sd_qp *qp)
{
    for (sd_qp **p = &sd_cq_of(qp->super.send_cq)->tx_qps; *p != nullptr; p = &(*p)->tx_next) {
        if (*p == qp) {
            *p = qp->tx_next;
            break;
        }
    }
    qp->tx_next = nullptr;
    if (qp->super.recv_cq == nullptr) {
        return;
    }
    for (sd_qp **p = &sd_cq_of(qp->super.recv_cq)->rx_qps; *p != nullptr; p = &(*p)->rx_next) {
        if (*p == qp) {
            *p = qp->rx_next;
            break;
        }
    }
    qp->rx_next = nullptr;
}

/* After a new entry: an armed CQ fires once ("all": any entry; "solicited": a solicited one). */
static void sd_cq_check_arm(sd_cq *cq, bool solicited)
{
    int a = cq->arm.load(std::memory_order_relaxed);
    if (a == 0 || (a == SD_ARM_SOLICITED && !solicited)) {
        return;
    }
    if (cq->arm.exchange(0, std::memory_order_seq_cst) != 0) {
        sd_fabric_want_rx(-1);
        sd_cq_publish_polled(cq);
        sd_cq_fire(cq);
    }
}

static bool sd_cq_reserve(sd_cq *cq, uint32_t n)
{
    if (cq->in_error) {
        return false;
    }
    if (sd_inject_cq_overrun(cq) ||
        (!cq->ignore_overrun &&
         cq->pi + n - cq->pub_ci.load(std::memory_order_acquire) > cq->size)) {
        cq->in_error = true;
        sd_error("CQ %u overrun (pi %u ci %u size %u)", cq->super.handle, cq->pi,
                 cq->pub_ci.load(std::memory_order_relaxed), cq->size);
        sd_async_post(sd_ctx(cq->super.context), IBV_EVENT_CQ_ERR, SD_OBJ_CQ, cq->super.handle,
                      cq->gen);
        /* Queue pairs completing here go to error, each with a fatal event. */
        for (uint32_t i = 0; i < SD_MAX_QPS; ++i) {
            sd_qp *qp = sd_proc.qps[i];
            if (qp && (qp->super.send_cq == &cq->super || qp->super.recv_cq == &cq->super) &&
                sd_qp_enter_error(qp)) {
                if ((int)qp->super.qp_type != SD_QPT_DCT) {
                    sd_async_post(qp->ctx, IBV_EVENT_QP_FATAL, SD_OBJ_QP, qp->slot,
                                  qp->super.qp_num);
                }
                sd_qp_flush(qp);
            }
        }
        return false;
    }
    return true;
}

/*
 * The producer index goes out before the entry's op_own: a consumer that sees
 * the entry also sees the index (update_cq_ci checks one against the other).
 * Producers hold the device lock, which an arming call takes after it sets
 * the arm: plain release stores are enough for one of them to fire.
 */
static void sd_cq_publish(sd_cq *cq, trv5_cqe64 *e, uint8_t op_own)
{
    __atomic_store_n(&cq->pi, cq->pi + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&e->op_own, op_own, __ATOMIC_RELEASE);
}

static bool sd_cq_write_one(sd_cq *cq, const sd_cqe_info *in)
{
    if (!sd_cq_reserve(cq, 1)) {
        return false;
    }
    trv5_cqe64 *e = sd_cq_entry(cq, cq->pi);
    memset(e, 0, 63);
    e->slid            = sd_be16(in->slid);
    e->ml_path         = in->path_bits;
    e->sl              = in->sl;
    e->imm_inval_pkey  = in->imm;
    e->flags_rqpn      = sd_be32((in->src_qp & 0xffffff) | (in->grh ? TRV5_CQE_FLAGS_GRH : 0) |
                                 (in->solicited ? TRV5_CQE_FLAGS_SOLICITED : 0));
    e->byte_cnt        = sd_be32(in->byte_cnt);
    e->vendor_err_synd = in->vendor_err;
    e->syndrome        = in->syndrome;
    e->sop_drop_qpn    = sd_be32(in->qpn & 0xffffff);
    e->wqe_counter     = sd_be16(in->wqe_counter);
    sd_cqe_aux *aux    = &cq->aux[cq->pi & (cq->size - 1)];
    aux->wr_id         = in->wr_id;
    aux->opcode        = in->wc_opcode;
    uint8_t owner      = (cq->pi >> cq->log_size) & 1;
    sd_trace("cq %u: cqe %u opcode %u wqe %u arm %d", cq->super.handle, cq->pi, in->opcode,
             in->wqe_counter, cq->arm.load(std::memory_order_relaxed));
    sd_cq_publish(cq, e, (uint8_t)(in->opcode << 4) | owner);
    sd_cq_check_arm(cq, in->solicited || in->opcode == TRV5_CQE_REQ_ERR ||
                            in->opcode == TRV5_CQE_RESP_ERR);
    return true;
}

bool sd_cq_write(sd_cq *cq, const sd_cqe_info *info)
{
    sd_cq_flush_pending(cq);
    return sd_cq_write_one(cq, info);
}

/*
 * Compressed group at index i of n completions: a title entry (op_own format
 * bits set, byte_cnt = n, wqe_counter = the first receive index), then the
 * mini entries in blocks of eight: the first block in slot i + 1, block k in
 * slot i + 8k. The title's op_own is written last.
 */
void sd_cq_flush_pending(sd_cq *cq)
{
    uint32_t n = cq->cmp_count;
    sd_proc.cmp_cqs.remove(cq);
    if (n == 0) {
        return;
    }
    cq->cmp_count = 0;
    sd_qp *qp     = cq->cmp_qp;
    if (n == 1) {
        sd_cqe_info in = {};
        in.opcode      = TRV5_CQE_RESP_SEND;
        in.qpn         = qp->super.qp_num;
        in.byte_cnt    = cq->cmp_len[0];
        in.wqe_counter = (uint16_t)cq->cmp_first_wqe;
        in.wr_id       = qp->rq_wrid[cq->cmp_first_wqe & (qp->rq_cnt - 1)];
        sd_cq_write_one(cq, &in);
        return;
    }
    if (!sd_cq_reserve(cq, n)) {
        return;
    }
    uint32_t i = cq->pi;
    for (uint32_t k = 0; k * 8 < n; ++k) {
        trv5_mini_cqe8 *mini = (trv5_mini_cqe8 *)sd_cq_entry(cq, i + (k == 0 ? 1 : 8 * k));
        for (uint32_t j = 0; j < 8 && k * 8 + j < n; ++j) {
            mini[j].rx_hash_result = 0;
            mini[j].byte_cnt       = sd_be32(cq->cmp_len[k * 8 + j]);
        }
    }
    trv5_cqe64 *e = sd_cq_entry(cq, i);
    memset(e, 0, 63);
    e->byte_cnt     = sd_be32(n);
    e->sop_drop_qpn = sd_be32(qp->super.qp_num & 0xffffff);
    e->wqe_counter  = sd_be16((uint16_t)cq->cmp_first_wqe);
    uint8_t owner   = (i >> cq->log_size) & 1;
    __atomic_store_n(&cq->pi, i + n, __ATOMIC_RELEASE);
    __atomic_store_n(&e->op_own,
                     (uint8_t)((TRV5_CQE_RESP_SEND << 4) | TRV5_CQE_FORMAT_COMPRESSED | owner),
                     __ATOMIC_RELEASE);
    sd_cq_check_arm(cq, false);
}

/*
 * Removes one queue pair's completions from a verbs-consumed CQ (at RESET and
 * at destruction), moving the later entries up over them as a hardware driver
 * cleans its CQ: what a new life of the queue pair posts is never reported
 * through the old one's entries. A CQ read in place by the direct driver keeps
 * its entries, as its consumer index is that driver's own.
 */
void sd_cq_purge(sd_cq *cq, uint32_t qpn)
{
    if (cq->direct) {
        return;
    }
    pthread_spin_lock(&cq->poll_lock);
    uint32_t ci = cq->ci, freed = 0;
    for (uint32_t n = cq->pi - ci; n-- > 0;) {
        uint32_t i    = ci + n;
        trv5_cqe64 *e = sd_cq_entry(cq, i);
        if ((sd_be32(e->sop_drop_qpn) & 0xffffff) == qpn) {
            ++freed;
        } else if (freed != 0) {
            uint32_t to   = i + freed;
            trv5_cqe64 *d = sd_cq_entry(cq, to);
            memcpy(d, e, offsetof(trv5_cqe64, op_own));
            cq->aux[to & (cq->size - 1)] = cq->aux[i & (cq->size - 1)];
            __atomic_store_n(&d->op_own,
                             (uint8_t)((e->op_own & ~TRV5_CQE_OWNER_MASK) |
                                       ((to >> cq->log_size) & 1)),
                             __ATOMIC_RELEASE);
        }
    }
    if (freed != 0) {
        cq->ci = ci + freed;
        cq->pub_ci.store(cq->ci, std::memory_order_release);
        sd_debug("cq %u: %u completion(s) of qp 0x%x purged", cq->super.handle, freed, qpn);
    }
    pthread_spin_unlock(&cq->poll_lock);
}

void sd_cq_add_compressible(sd_cq *cq, sd_qp *qp, uint16_t wqe, uint32_t byte_cnt)
{
    uint32_t max = cq->size / 2 < 64 ? cq->size / 2 : 64;
    if (cq->cmp_count != 0 &&
        (cq->cmp_qp != qp || (uint16_t)(cq->cmp_first_wqe + cq->cmp_count) != wqe ||
         cq->cmp_count >= max)) {
        sd_cq_flush_pending(cq);
    }
    if (cq->cmp_count == 0) {
        cq->cmp_qp        = qp;
        cq->cmp_first_wqe = wqe;
        sd_proc.cmp_cqs.add(cq); /* closed at the end of the drain */
    }
    cq->cmp_len[cq->cmp_count++] = byte_cnt;
}

static ibv_wc_status sd_syndrome_status(uint8_t s)
{
    switch (s) {
    case TRV5_CQE_SYNDROME_LOCAL_LENGTH_ERR:
        return IBV_WC_LOC_LEN_ERR;
    case TRV5_CQE_SYNDROME_LOCAL_QP_OP_ERR:
        return IBV_WC_LOC_QP_OP_ERR;
    case TRV5_CQE_SYNDROME_LOCAL_PROT_ERR:
        return IBV_WC_LOC_PROT_ERR;
    case TRV5_CQE_SYNDROME_WR_FLUSH_ERR:
        return IBV_WC_WR_FLUSH_ERR;
    case TRV5_CQE_SYNDROME_MW_BIND_ERR:
        return IBV_WC_MW_BIND_ERR;
    case TRV5_CQE_SYNDROME_BAD_RESP_ERR:
        return IBV_WC_BAD_RESP_ERR;
    case TRV5_CQE_SYNDROME_LOCAL_ACCESS_ERR:
        return IBV_WC_LOC_ACCESS_ERR;
    case TRV5_CQE_SYNDROME_REMOTE_INVAL_REQ_ERR:
        return IBV_WC_REM_INV_REQ_ERR;
    case TRV5_CQE_SYNDROME_REMOTE_ACCESS_ERR:
        return IBV_WC_REM_ACCESS_ERR;
    case TRV5_CQE_SYNDROME_REMOTE_OP_ERR:
        return IBV_WC_REM_OP_ERR;
    case TRV5_CQE_SYNDROME_TRANSPORT_RETRY_EXC_ERR:
        return IBV_WC_RETRY_EXC_ERR;
    case TRV5_CQE_SYNDROME_RNR_RETRY_EXC_ERR:
        return IBV_WC_RNR_RETRY_EXC_ERR;
    case TRV5_CQE_SYNDROME_REMOTE_ABORTED_ERR:
        return IBV_WC_REM_ABORT_ERR;
    default:
        return IBV_WC_GENERAL_ERR;
    }
}

/*
 * The verbs consumer frees queue slots when it takes their completion, as a
 * hardware driver does: a send completion frees its entry and every unsignalled
 * one before it, a receive completion its entry. Called under the CQ's poll
 * lock; a queue pair with entries here is alive (its destruction purges them
 * under the same lock).
 */
static void sd_cqe_free_slots(const trv5_cqe64 *e, unsigned op)
{
    sd_qp *qp = sd_qp_by_num(sd_be32(e->sop_drop_qpn) & 0xffffff);
    if (qp == nullptr) {
        return;
    }
    uint16_t wqe = sd_be16(e->wqe_counter);
    if (op == TRV5_CQE_REQ || op == TRV5_CQE_REQ_ERR) {
        uint32_t tail = qp->sq_tail.load(std::memory_order_relaxed);
        uint32_t idx  = tail + (uint16_t)(wqe - (uint16_t)tail);
        qp->sq_tail.store(idx + qp->sq_wr[idx & (qp->sq_blocks - 1)].blocks,
                          std::memory_order_release);
    } else if (qp->super.srq == nullptr) {
        uint32_t tail = qp->rq_tail.load(std::memory_order_relaxed);
        qp->rq_tail.store(tail + (uint16_t)(wqe - (uint16_t)tail) + 1, std::memory_order_release);
    }
}

static void sd_cqe_decode(sd_cq *cq, const trv5_cqe64 *e, unsigned op, sd_wc *wc)
{
    memset(wc, 0, sizeof(*wc));
    const sd_cqe_aux *aux = &cq->aux[cq->ci & (cq->size - 1)];
    wc->qp_num            = sd_be32(e->sop_drop_qpn) & 0xffffff;
    wc->wr_id             = aux->wr_id;
    switch (op) {
    case TRV5_CQE_REQ:
    case TRV5_CQE_REQ_ERR:
        wc->opcode = aux->opcode;
        if (op == TRV5_CQE_REQ_ERR) {
            wc->status     = sd_syndrome_status(e->syndrome);
            wc->vendor_err = e->vendor_err_synd;
        }
        break;
    default: {
        uint32_t fl = sd_be32(e->flags_rqpn);
        wc->opcode  = IBV_WC_RECV;
        if (op == TRV5_CQE_RESP_ERR) {
            wc->status     = sd_syndrome_status(e->syndrome);
            wc->vendor_err = e->vendor_err_synd;
            break;
        }
        wc->byte_len       = sd_be32(e->byte_cnt);
        wc->src_qp         = fl & 0xffffff;
        wc->slid           = sd_be16(e->slid);
        wc->sl             = e->sl;
        wc->dlid_path_bits = e->ml_path;
        if (fl & TRV5_CQE_FLAGS_GRH) {
            wc->wc_flags |= IBV_WC_GRH;
        }
        if (op == TRV5_CQE_RESP_SEND_IMM || op == TRV5_CQE_RESP_WR_IMM) {
            wc->wc_flags |= IBV_WC_WITH_IMM;
            wc->imm_data = e->imm_inval_pkey;
            if (op == TRV5_CQE_RESP_WR_IMM) {
                wc->opcode = IBV_WC_RECV_RDMA_WITH_IMM;
            }
        }
        break;
    }
    }
    sd_cqe_free_slots(e, op);
}

static int sd_cq_take(sd_cq *cq, int num, sd_wc *wc)
{
    int n = 0;
    pthread_spin_lock(&cq->poll_lock);
    while (n < num) {
        trv5_cqe64 *e  = sd_cq_entry(cq, cq->ci);
        uint8_t op_own = __atomic_load_n(&e->op_own, __ATOMIC_ACQUIRE);
        unsigned op    = op_own >> 4;
        if ((op_own & TRV5_CQE_OWNER_MASK) != ((cq->ci >> cq->log_size) & 1) ||
            op == TRV5_CQE_INVALID) {
            break;
        }
        if ((op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED) {
            /* Groups are written only for direct consumers. */
            sd_error("CQ %u: compressed group at %u met by the verbs poll", cq->super.handle,
                     cq->ci);
            break;
        }
        sd_cqe_decode(cq, e, op, &wc[n]);
        ++cq->ci;
        ++n;
    }
    if (n) {
        cq->pub_ci.store(cq->ci, std::memory_order_release);
    }
    pthread_spin_unlock(&cq->poll_lock);
    return n;
}

/* The application's thread drains the inbound rings (with try_lock: unless
 * another thread works meanwhile); the packets it found, or -1 when the lock
 * was busy. */
static int sd_cq_drain_here(bool try_lock)
{
    /* A forked child shares the parent's rings through their mappings:
     * what it drained would be lost to the parent. */
    if (sd_proc.forked_child) {
        return 0;
    }
    if (!try_lock) {
        pthread_mutex_lock(&sd_proc.lock);
    } else if (pthread_mutex_trylock(&sd_proc.lock) != 0) {
        return -1;
    }
    unsigned got = sd_ring_drain(SD_POLL_BUDGET);
    /* Send queues stalled on a full ring go on from here too: the
     * engine may share this CPU and look only now and then. */
    if (sd_proc.kicked_qps.count != 0) {
        sd_engine_serve_kicked();
    }
    /* Senders of one-sided requests spare our engine a wake meanwhile. */
    if (sd_proc.n_connected.load(std::memory_order_relaxed) != 0) {
        sd_fab_proc *me = &sd_proc.fab->procs[sd_proc.slot];
        uint32_t now    = sd_drain_stamp();
        uint32_t last   = me->drained.load(std::memory_order_relaxed);
        if (last != now) {
            if (now - last > 1) {
                me->drain_run.store(now, std::memory_order_relaxed);
            }
            me->drained.store(now, std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&sd_proc.lock);
    return (int)got;
}

/*
 * A verbs poll drains the inbound rings itself when the CQ has less than it
 * asks for: no other thread needs to run for a datagram to arrive. A busy
 * device lock means another thread is working; its results are seen next time.
 */
int sd_poll_cq_wide(ibv_cq *ibcq, int num, sd_wc *wc)
{
    sd_cq *cq = sd_cq_of(ibcq);
    if (num < 0) {
        return -1;
    }
    int n = sd_cq_take(cq, num, wc);
    if (n < num && sd_cq_drain_here(true) > 0) {
        n += sd_cq_take(cq, num - n, wc + n);
    }
    return n;
}

int sd_poll_cq(ibv_cq *ibcq, int num, ibv_wc *wc)
{
    sd_wc w[16];
    int done = 0;
    while (done < num) {
        int want = num - done < 16 ? num - done : 16;
        int n    = sd_poll_cq_wide(ibcq, want, w);
        if (n < 0) {
            return done ? done : n;
        }
        for (int i = 0; i < n; ++i) {
            ibv_wc *o = &wc[done + i];
            memset(o, 0, sizeof(*o));
            o->wr_id      = w[i].wr_id;
            o->status     = w[i].status;
            /* Extension-only opcodes (UMR, NOP) read as sends through plain verbs. */
            o->opcode     = w[i].opcode <= IBV_WC_RECV_RDMA_WITH_IMM ? (ibv_wc_opcode)w[i].opcode
                                                                     : IBV_WC_SEND;
            o->vendor_err = w[i].vendor_err;
            o->byte_len   = w[i].byte_len;
            o->imm_data   = w[i].imm_data;
            o->qp_num     = w[i].qp_num;
            o->src_qp     = w[i].src_qp;
            o->wc_flags   = w[i].wc_flags;
            o->slid       = w[i].slid;
            o->sl         = w[i].sl;
            o->dlid_path_bits = w[i].dlid_path_bits;
        }
        done += n;
        if (n < want) {
            break;
        }
    }
    return done;
}

/*
 * Arms the CQ. Entries already past the published consumer index fire at once
 * (for solicited-only, when one of them is solicited or an error): waiting for
 * a further completion would lose the wake-up.
 */
int sd_req_notify_cq(ibv_cq *ibcq, int solicited_only)
{
    sd_cq *cq = sd_cq_of(ibcq);
    /* While armed, our engine delivers what arrives (the caller may sleep in
     * epoll); what arrived before that is delivered here. */
    if (cq->arm.exchange(solicited_only ? SD_ARM_SOLICITED : SD_ARM_ALL,
                         std::memory_order_seq_cst) == 0) {
        pthread_mutex_lock(&sd_proc.lock);
        sd_cq_publish_polled(cq);
        pthread_mutex_unlock(&sd_proc.lock);
        sd_fabric_want_rx(1);
    }
    sd_rx_sync();
    uint32_t pi = __atomic_load_n(&cq->pi, __ATOMIC_SEQ_CST);
    uint32_t ci = cq->pub_ci.load(std::memory_order_acquire);
    bool fire   = false;
    if (pi - ci > cq->size) {
        ci = pi - cq->size;
    }
    if (!solicited_only) {
        fire = pi != ci;
    } else {
        for (uint32_t i = ci; i != pi && !fire;) {
            const trv5_cqe64 *e = sd_cq_entry(cq, i);
            uint8_t op_own      = __atomic_load_n(&e->op_own, __ATOMIC_ACQUIRE);
            if ((op_own & TRV5_CQE_FORMAT_MASK) == TRV5_CQE_FORMAT_COMPRESSED) {
                uint32_t n = sd_be32(e->byte_cnt);
                i += n ? n : 1; /* receive groups are never solicited */
                continue;
            }
            fire = sd_cqe_solicited(e, op_own);
            ++i;
        }
    }
    sd_trace("cq %u: armed (pi %u ci %u fire %d)", ibcq->handle, pi, ci, fire);
    if (fire && cq->arm.exchange(0, std::memory_order_seq_cst) != 0) {
        sd_fabric_want_rx(-1);
        pthread_mutex_lock(&sd_proc.lock);
        sd_cq_publish_polled(cq);
        pthread_mutex_unlock(&sd_proc.lock);
        sd_cq_fire(cq);
    }
    return 0;
}
