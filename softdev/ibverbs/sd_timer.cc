/*
 * softdev timers: a binary min-heap of one-shot timers, run by the engine
 * under sd_proc.lock: delayed datagrams, RNR retries and the transport
 * timeouts of connected queue pairs. The engine sleeps until the earliest one.
 */
#include "sd.h"

#include <stdlib.h>

static sd_timer **sd_heap;
static uint32_t sd_heap_len, sd_heap_cap;
static std::atomic<uint64_t> sd_heap_min{UINT64_MAX}; /* read by the engine without the lock */

static void sd_heap_place(uint32_t i, sd_timer *t)
{
    sd_heap[i]  = t;
    t->heap_pos = i + 1;
}

static void sd_heap_up(uint32_t i)
{
    sd_timer *t = sd_heap[i];
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (sd_heap[parent]->due <= t->due) {
            break;
        }
        sd_heap_place(i, sd_heap[parent]);
        i = parent;
    }
    sd_heap_place(i, t);
}

static void sd_heap_down(uint32_t i)
{
    sd_timer *t = sd_heap[i];
    for (;;) {
        uint32_t c = 2 * i + 1;
        if (c >= sd_heap_len) {
            break;
        }
        if (c + 1 < sd_heap_len && sd_heap[c + 1]->due < sd_heap[c]->due) {
            ++c;
        }
        if (t->due <= sd_heap[c]->due) {
            break;
        }
        sd_heap_place(i, sd_heap[c]);
        i = c;
    }
    sd_heap_place(i, t);
}

static void sd_heap_publish()
{
    sd_heap_min.store(sd_heap_len ? sd_heap[0]->due : UINT64_MAX, std::memory_order_release);
}

void sd_timer_cancel(sd_timer *t)
{
    if (t->heap_pos == 0) {
        return;
    }
    uint32_t i     = t->heap_pos - 1;
    t->heap_pos    = 0;
    sd_timer *last = sd_heap[--sd_heap_len];
    if (i < sd_heap_len) {
        sd_heap_place(i, last);
        sd_heap_up(i);
        sd_heap_down(last->heap_pos - 1);
    }
    sd_heap_publish();
}

void sd_timer_arm(sd_timer *t, uint64_t due)
{
    sd_timer_cancel(t);
    if (sd_heap_len == sd_heap_cap) {
        uint32_t cap = sd_heap_cap ? 2 * sd_heap_cap : 64;
        sd_timer **h = (sd_timer **)realloc(sd_heap, cap * sizeof(*h));
        if (h == nullptr) {
            sd_error("no memory for a timer; it fires at once");
            t->fire(t);
            return;
        }
        sd_heap     = h;
        sd_heap_cap = cap;
    }
    t->due = due;
    sd_heap_place(sd_heap_len++, t);
    sd_heap_up(t->heap_pos - 1);
    bool earliest = sd_heap[0] == t;
    sd_heap_publish();
    if (earliest) {
        sd_engine_kick(); /* it may be asleep until a later time */
    }
}

uint64_t sd_timer_next()
{
    return sd_heap_min.load(std::memory_order_acquire);
}

bool sd_timer_run(uint64_t now)
{
    bool fired = false;
    while (sd_heap_len != 0 && sd_heap[0]->due <= now) {
        sd_timer *t = sd_heap[0];
        sd_timer_cancel(t);
        t->fire(t); /* may arm itself again */
        fired = true;
    }
    return fired;
}
