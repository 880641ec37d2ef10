#include <gtest/gtest.h>

#include "common/two_process.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "qrv/comp/ib/ib_mm.h"
#include "qrv/comp/shm/shm_context.h"
#include "qrv/comp/shm/shm_mm.h"
#include "qrv/core/mem_lookup.h"
#include "qrv/core/qrv.h"
#include <qrv/api/qrv_req.h>

using qrv_test::LogCapture;

namespace {

/* Counts occurrences of `what` in `text`. */
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

/* A segment that no process has attached any more is gone. */
bool segment_exists(int shmid)
{
    struct shmid_ds ds;
    return shmctl(shmid, IPC_STAT, &ds) == 0;
}

/* A manager that only takes slices of the mapping record and the key: the
 * registry's offsets and limits are all that such a manager exercises. */
constexpr qrv_mm_t slice_only_mm(const char *name, size_t map_obj_size, size_t mem_key_size)
{
    return {.name           = name,
            .map_obj_size   = map_obj_size,
            .mem_key_size   = mem_key_size,
            .alloc          = nullptr,
            .free           = nullptr,
            .map_local      = nullptr,
            .unmap          = nullptr,
            .get_mkey       = nullptr,
            .mapping_desc   = nullptr,
            .mem_key_desc   = nullptr,
            .map_odp_region = nullptr};
}

/* A context whose memory comes from the given allocator chain; the "shm"
 * component is there (without knem: the device does not exist here). */
class MemContext : public ::testing::Test {
protected:
    void create(std::vector<qrv_allocator_t> allocs, qrv_async_mode_t mode = QRV_ASYNC_MODE_POLL)
    {
        allocs_ = std::move(allocs);
        memset(&opts_, 0, sizeof(opts_));
        opts_.async_mode            = mode;
        opts_.mem.allocators.allocs = allocs_.data();
        opts_.mem.allocators.count  = (unsigned)allocs_.size();
        opts_.shm_kcopy_mode        = QRV_SHM_KCOPY_MODE_AUTODETECT;
        ASSERT_EQ(QRV_OK, qrv_init(&opts_, &context_));
    }

    void TearDown() override
    {
        if (context_ != nullptr) {
            qrv_cleanup(context_);
        }
    }

    qrv_mem_region_t *lookup(void *address) { return qrv_mem_region_lookup(context_, address); }

    qrv_registered_mm_t *shm_mm() { return qrv_find_registered_mm(context_, "shm"); }

    /* The "shm" manager alone: the adapter's "ib" manager (registered by
     * every context) leaves; "shm" keeps its offsets. */
    void without_ib() { qrv_unregister_mm(context_, &qrv_ib_mm); }

    uint32_t shm_state(qrv_mem_region_t *region)
    {
        return qrv_get_region_mapping(shm_mm(), region)->use_count;
    }

    qrv_shm_mem_key_t shm_slice(const qrv_mem_key_t &key)
    {
        qrv_shm_mem_key_t slice;
        memcpy(&slice, key.reserved + shm_mm()->mem_key_offset, sizeof(slice));
        return slice;
    }

    /* Pages of the test's own, registered as application memory. */
    void *user_pages(size_t length)
    {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(MAP_FAILED, p);
        pages_.push_back({p, length});
        return p;
    }

    void TearDownPages()
    {
        for (auto &[p, l] : pages_) {
            munmap(p, l);
        }
    }

    ~MemContext() override { TearDownPages(); }

    std::vector<qrv_allocator_t> allocs_;
    std::vector<std::pair<void *, size_t>> pages_;
    qrv_context_opts_t opts_;
    qrv_h context_ = nullptr;
};

TEST_F(MemContext, user_memory_without_knem_is_registered_with_a_failed_shm_mapping)
{
    create({QRV_ALLOCATOR_SYSV});
    without_ib();
    ASSERT_EQ(-1, qrv_shm_context(context_)->knem_fd);

    char *buf     = (char *)user_pages(3 * 4096);
    void *address = buf + 100;
    size_t length = 5000;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));
    EXPECT_EQ(buf + 100, address);
    EXPECT_EQ(5000u, length);

    qrv_mem_region_t *region = lookup(buf + 100 + 4999);
    ASSERT_NE(nullptr, region);
    EXPECT_EQ(nullptr, lookup(buf + 100 + 5000));
    EXPECT_EQ(QRV_ALLOCATOR_USER, region->allocator);
    EXPECT_TRUE(region->flags & QRV_MEM_REGION_FLAG_LOCKED);
    EXPECT_EQ(QRV_MM_MAPPING_FAILED, shm_state(region));

    /* Every byte of the key is written, even where no manager has anything. */
    qrv_mem_key_t key;
    memset(&key, 0xaa, sizeof(key));
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, buf + 200, &key));
    EXPECT_EQ(0, memcmp(&key, &qrv_empty_mem_key, sizeof(key)));

    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_mem_get_key(context_, buf + 100 + 5000, &key));

    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, buf + 100, 1, 0));
    EXPECT_EQ(nullptr, lookup(buf + 200));
    EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_mem_unmap(context_, buf + 100, 1, 0));
    EXPECT_EQ(0u, context_->mem.regs_count);
}

TEST_F(MemContext, bad_arguments)
{
    create({QRV_ALLOCATOR_SYSV});
    char *buf = (char *)user_pages(4096);
    qrv_mem_key_t remote{};
    void *address;
    size_t length;

    struct {
        const char *what;
        void *address;
        size_t length;
        qrv_mem_key_t *remote_mkey;
        qrv_error_t expected;
    } cases[] = {
        {"remote key", buf, 64, &remote, QRV_ERR_UNSUPPORTED},
        {"range wraps", buf, ~(size_t)0, nullptr, QRV_ERR_INVALID_PARAM},
        {"zero length", buf, 0, nullptr, QRV_OK},
    };
    for (auto &c : cases) {
        address = c.address;
        length  = c.length;
        EXPECT_EQ(c.expected, qrv_mem_map(context_, &address, &length, 0, c.remote_mkey, 0))
            << c.what;
    }
    EXPECT_EQ(0u, context_->mem.regs_count);

    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_mem_map(context_, nullptr, &length, 0, nullptr, 0));
    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_mem_map(context_, &address, nullptr, 0, nullptr, 0));
}

/* A new region over an existing one: a locked one refuses it, an unlocked
 * one is replaced, and one still held stays alive (stale) until its last put. */
TEST_F(MemContext, overlap_with_existing_regions)
{
    create({QRV_ALLOCATOR_SYSV});
    char *buf = (char *)user_pages(4 * 4096);

    struct {
        const char *what;
        bool locked, held;
        qrv_error_t expected;
    } cases[] = {
        {"locked", true, false, QRV_ERR_ALREADY_EXISTS},
        {"unlocked", false, false, QRV_OK},
        {"unlocked and held", false, true, QRV_OK},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        qrv_mem_region_t *old;
        ASSERT_EQ(QRV_OK, qrv_mem_region_new(context_, buf + 4096, 4096, 0, 0, &old));
        if (c.locked) {
            qrv_mem_region_lock(old);
        }
        if (c.held) {
            qrv_mem_region_hold(old);
        }

        void *address = buf + 6000;
        size_t length = 4096;
        ASSERT_EQ(c.expected, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));

        if (c.expected != QRV_OK) {
            EXPECT_EQ(old, lookup(buf + 5000));
            EXPECT_EQ(old, lookup(buf + 6000));
            EXPECT_EQ(1u, context_->mem.regs_count);
            qrv_mem_region_unlock(context_, old);
            qrv_mem_region_remove(context_, old);
        } else {
            qrv_mem_region_t *fresh = lookup(buf + 6000);
            ASSERT_NE(nullptr, fresh);
            EXPECT_EQ(nullptr, lookup(buf + 5000));
            if (c.held) {
                /* Only a held region outlives the overlap (an unheld one is
                 * freed, and the new record may take its place). */
                EXPECT_NE(old, fresh);
                EXPECT_EQ(2u, context_->mem.regs_count);
                EXPECT_EQ(1u, context_->mem.stale_count);
                EXPECT_FALSE(old->flags & QRV_MEM_REGION_FLAG_PGTABLE);
                qrv_mem_region_put(context_, old);
                EXPECT_EQ(0u, context_->mem.stale_count);
            }
            EXPECT_EQ(1u, context_->mem.regs_count);
            EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, length, 0));
        }
        EXPECT_EQ(0u, context_->mem.regs_count);
    }
}

/* A region that merges: the new range grows over overlapping unlocked
 * regions whose memory is still mapped, and keeps their atomic access. */
TEST_F(MemContext, expansion_covers_replaced_regions)
{
    create({QRV_ALLOCATOR_SYSV});
    char *buf = (char *)user_pages(4 * 4096);
    qrv_mem_region_t *a, *b, *merged;

    ASSERT_EQ(QRV_OK, qrv_mem_region_new(context_, buf, 4096, 0, 1, &a));
    ASSERT_EQ(QRV_OK, qrv_mem_region_new(context_, buf + 8192, 500, 0, 0, &b));
    ASSERT_EQ(QRV_OK, qrv_mem_region_new(context_, buf + 4000, 4300, 1, 0, &merged));

    EXPECT_EQ(buf, merged->start);
    EXPECT_EQ(buf + 8192 + 500, merged->end);
    EXPECT_TRUE(merged->flags & QRV_MEM_REGION_ATOMIC_ACCESS);
    EXPECT_EQ(1u, context_->mem.regs_count);
    qrv_mem_region_remove(context_, merged);
}

/* Allocation chains with the "shm" manager present: it allocates only
 * System V memory and forbids the built-in allocators of the other kinds. */
TEST_F(MemContext, allocator_chains_with_shm)
{
    struct {
        std::vector<qrv_allocator_t> chain;
        bool succeeds;
    } cases[] = {
        {{QRV_ALLOCATOR_MMAP, QRV_ALLOCATOR_LIBC}, false},
        {{QRV_ALLOCATOR_LIBC}, false},
        {{QRV_ALLOCATOR_MMAP, QRV_ALLOCATOR_LIBC, QRV_ALLOCATOR_SYSV}, true},
        {{QRV_ALLOCATOR_CPAGES, QRV_ALLOCATOR_SYSV}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.chain.size());
        create(c.chain);
        without_ib();

        void *address      = nullptr;
        size_t length      = 1;
        qrv_error_t status = qrv_mem_map(context_, &address, &length, 0, nullptr, 0);
        if (!c.succeeds) {
            EXPECT_NE(QRV_OK, status);
            EXPECT_EQ(0u, context_->mem.regs_count);
        } else {
            ASSERT_EQ(QRV_OK, status);
            EXPECT_GE(length, 4096u);
            qrv_mem_region_t *region = lookup(address);
            ASSERT_NE(nullptr, region);
            EXPECT_EQ(QRV_ALLOCATOR_SYSV, region->allocator);
            EXPECT_EQ(QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ALLOCATED, shm_state(region));

            qrv_mem_key_t key;
            ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, address, &key));
            qrv_shm_mem_key_t slice = shm_slice(key);
            EXPECT_EQ(QRV_SHM_MEM_KEY_FLAG_SEGMENT, slice.flags);
            EXPECT_EQ((uintptr_t)address, slice.base_address);
            EXPECT_EQ(0u, slice.knem_cookie);

            /* Only the owner's processes may attach it. */
            struct shmid_ds ds;
            ASSERT_EQ(0, shmctl(slice.shmid, IPC_STAT, &ds));
            EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);

            EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, length, 0));
            EXPECT_FALSE(segment_exists(slice.shmid));
        }
        qrv_cleanup(context_);
        context_ = nullptr;
    }
}

/* Without a manager that objects, the built-in allocators serve a null
 * address; the length is at least 8, whole pages for "mmap". */
TEST_F(MemContext, builtin_allocators_without_managers)
{
    struct {
        qrv_allocator_t allocator;
        size_t min_length;
    } cases[] = {
        {QRV_ALLOCATOR_LIBC, 8},
        {QRV_ALLOCATOR_MMAP, 4096},
        {QRV_ALLOCATOR_SYSV, 4096},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.allocator);
        create({QRV_ALLOCATOR_CPAGES, c.allocator});
        qrv_unregister_mm(context_, &qrv_shm_mm);
        without_ib();

        void *address = nullptr;
        size_t length = 1;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));
        EXPECT_GE(length, c.min_length);
        if (c.allocator == QRV_ALLOCATOR_MMAP) {
            EXPECT_EQ(0u, length % 4096);
        }
        memset(address, 0x5a, length); /* all of it is ours (ASan checks libc) */

        qrv_mem_region_t *region = lookup(address);
        ASSERT_NE(nullptr, region);
        EXPECT_EQ((int)c.allocator, region->allocator);
        EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, 1, 0));
        qrv_cleanup(context_);
        context_ = nullptr;
    }
}

TEST_F(MemContext, registry_offsets_and_limits)
{
    create({QRV_ALLOCATOR_SYSV});
    /* "ib" and "shm" take the 48 bytes of key: a further manager has none */
    static const qrv_mm_t big   = slice_only_mm("big", 40, 0);
    static const qrv_mm_t third = slice_only_mm("third", 8, 24);

    EXPECT_EQ(QRV_ERR_INVALID_PARAM, qrv_register_mm(context_, &qrv_shm_mm));

    ASSERT_EQ(QRV_OK, qrv_register_mm(context_, &big));
    qrv_registered_mm_t *reg = qrv_find_registered_mm(context_, "big");
    ASSERT_NE(nullptr, reg);
    EXPECT_EQ(shm_mm()->map_obj_offset + sizeof(qrv_shm_mm_mapping_t), reg->map_obj_offset);
    EXPECT_EQ(shm_mm()->mem_key_offset + sizeof(qrv_shm_mem_key_t), reg->mem_key_offset);

    /* 48 bytes of key are taken: a third slice would write past the key. */
    EXPECT_DEATH(qrv_register_mm(context_, &third), "mem_key_offset \\+ mm->mem_key_size");
    qrv_unregister_mm(context_, &big);
    EXPECT_EQ(nullptr, qrv_find_registered_mm(context_, "big"));
}

/* Registered memory for transport pools: locked regions from one manager
 * (or from the built-in allocators), released by qrv_mem_region_free. */
TEST_F(MemContext, pool_regions)
{
    struct {
        std::vector<qrv_allocator_t> chain;
        bool with_shm;
        int allocator;
    } cases[] = {
        {{QRV_ALLOCATOR_MMAP, QRV_ALLOCATOR_SYSV}, true, QRV_ALLOCATOR_SYSV},
        {{QRV_ALLOCATOR_MMAP, QRV_ALLOCATOR_SYSV}, false, QRV_ALLOCATOR_MMAP},
        {{QRV_ALLOCATOR_CPAGES}, false, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "shm " << c.with_shm << " allocator " << c.allocator);
        create(c.chain);
        qrv_mem_region_t *region = qrv_mem_region_alloc(context_, 100,
                                                        c.with_shm ? shm_mm() : nullptr,
                                                        "test pool", __LINE__);
        if (c.allocator < 0) {
            EXPECT_EQ(nullptr, region);
        } else {
            ASSERT_NE(nullptr, region);
            EXPECT_EQ(c.allocator, region->allocator);
            EXPECT_TRUE(region->flags & QRV_MEM_REGION_FLAG_LOCKED);
            EXPECT_EQ(c.with_shm ? (QRV_MM_MAPPING_VALID | QRV_MM_MAPPING_ALLOCATED) : 0u,
                      shm_state(region));
            EXPECT_EQ(region, lookup((char *)region->start + 99));
            memset(region->start, 1, 100);
            qrv_mem_region_free(context_, region);
        }
        EXPECT_EQ(0u, context_->mem.regs_count);
        qrv_cleanup(context_);
        context_ = nullptr;
    }
}

/* On-demand mapping of a region whose memory the application has meanwhile
 * released: the region goes away instead of being registered. */
TEST_F(MemContext, on_demand_map_of_released_memory)
{
    create({QRV_ALLOCATOR_SYSV});
    void *pages = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                       0);
    ASSERT_NE(MAP_FAILED, pages);
    qrv_mem_region_t *region;

    ASSERT_EQ(QRV_OK, qrv_mem_region_new(context_, pages, 2 * 4096, 1, 0, &region));
    /* Without knem the "shm" manager cannot map it. */
    EXPECT_EQ(nullptr, qrv_mem_region_map(context_, region, shm_mm(), 0));
    EXPECT_EQ(QRV_MM_MAPPING_FAILED, shm_state(region));
    EXPECT_EQ(region, lookup(pages));

    munmap(pages, 2 * 4096);
    EXPECT_EQ(nullptr, qrv_mem_region_map(context_, region, shm_mm(), 0));
    EXPECT_EQ(nullptr, lookup(pages));
    EXPECT_EQ(0u, context_->mem.regs_count);
}

/* The application never unmapped its memory: the clean-up releases it all,
 * including the segment behind an allocation, and says so once. */
TEST_F(MemContext, cleanup_releases_regions_left_mapped)
{
    create({QRV_ALLOCATOR_SYSV});
    char *buf     = (char *)user_pages(2 * 4096);
    void *address = buf;
    size_t length = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));

    void *allocated = nullptr;
    length          = 100;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &allocated, &length, 0, nullptr, 0));
    qrv_mem_key_t key;
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, allocated, &key));
    int shmid = shm_slice(key).shmid;

    LogCapture capture;
    qrv_cleanup(context_);
    std::string log = capture.text();
    context_        = nullptr;

    EXPECT_EQ(1u, count_of(log, "were still mapped")) << log;
    EXPECT_FALSE(segment_exists(shmid));
}

/* Deferred unmaps run at the next region operation. qrv_mem_unmap from a
 * thread other than the owner of a signal- or poll-mode context only
 * queues: the block of those modes does not exclude other threads. */
TEST_F(MemContext, deferred_unmaps)
{
    struct {
        qrv_async_mode_t mode;
        bool other_thread;
        int flags;
        bool deferred;
    } cases[] = {
        {QRV_ASYNC_MODE_POLL, false, QRV_MEM_UNMAP_MARK_INVALID, true},
        {QRV_ASYNC_MODE_POLL, true, 0, true},
        {QRV_ASYNC_MODE_SIGNAL, true, 0, true},
        {QRV_ASYNC_MODE_POLL, false, 0, false},
        {QRV_ASYNC_MODE_THREAD, true, 0, false},
    };
    /* The progress thread holds the context while it runs the context
     * timer, and an unmap that finds it held is deferred: keep the timer
     * away for the length of the test. */
    double saved_interval          = qrv_global_opts.async_interval;
    qrv_global_opts.async_interval = 1000.0;
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " other thread " << c.other_thread
                                        << " flags " << c.flags);
        create({QRV_ALLOCATOR_SYSV}, c.mode);
        char *buf     = (char *)user_pages(3 * 4096);
        void *address = buf;
        size_t length = 4096;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));

        qrv_error_t status = QRV_ERR_LAST;
        if (c.other_thread) {
            std::thread([&] { status = qrv_mem_unmap(context_, buf, 4096, c.flags); }).join();
        } else {
            status = qrv_mem_unmap(context_, buf, 4096, c.flags);
        }
        EXPECT_EQ(QRV_OK, status);
        EXPECT_EQ(c.deferred, lookup(buf) != nullptr);

        /* Unmapped is unmapped: no key for it, deferred or not. */
        qrv_mem_key_t key;
        EXPECT_EQ(QRV_ERR_NO_ELEM, qrv_mem_get_key(context_, buf, &key));

        /* Any region operation runs what was queued. */
        void *other = buf + 8192;
        length      = 4096;
        ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &other, &length, 0, nullptr, 0));
        EXPECT_EQ(nullptr, lookup(buf));
        EXPECT_EQ(1u, context_->mem.regs_count);

        qrv_cleanup(context_);
        context_ = nullptr;
    }
    qrv_global_opts.async_interval = saved_interval;
}

/* A key travels to another process, which attaches the segment it names and
 * reads what the owner wrote; when both have detached, the segment is gone. */
TEST_F(MemContext, key_round_trip_to_another_process)
{
    create({QRV_ALLOCATOR_SYSV});
    size_t key_offset = shm_mm()->mem_key_offset;
    struct key_msg {
        qrv_mem_key_t key;
        size_t length;
    };

    qrv_test::TwoProcess peers;
    peers.start([key_offset](qrv_test::PeerLink &link) {
        /* The peer: only plain system calls. */
        key_msg msg;
        ASSERT_TRUE(link.recv_value(&msg));
        qrv_shm_mem_key_t slice;
        memcpy(&slice, msg.key.reserved + key_offset, sizeof(slice));
        ASSERT_TRUE(qrv_shm_mem_key_has_segment(&slice)) << "the key names no segment";
        const unsigned char *p = (const unsigned char *)shmat(slice.shmid, nullptr, SHM_RDONLY);
        ASSERT_NE((void *)-1, p) << "the peer cannot attach the segment";
        char result = 0;
        for (size_t i = 0; i < msg.length; ++i) {
            result |= (p[i] != (unsigned char)(i * 7 + 3));
        }
        shmdt(p);
        EXPECT_EQ(0, result) << "the peer did not read the owner's data";
        link.send("done");
    });

    void *address = nullptr;
    size_t length = 3 * 4096 + 5;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &address, &length, 0, nullptr, 0));
    for (size_t i = 0; i < length; ++i) {
        ((unsigned char *)address)[i] = (unsigned char)(i * 7 + 3);
    }

    key_msg msg;
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, (char *)address + 10, &msg.key));
    msg.length = length;
    int shmid  = shm_slice(msg.key).shmid;
    ASSERT_TRUE(peers.link().send_value(msg));
    std::string done;
    EXPECT_TRUE(peers.link().recv(&done));
    EXPECT_TRUE(peers.join());

    EXPECT_TRUE(segment_exists(shmid));
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, address, length, 0));
    EXPECT_FALSE(segment_exists(shmid));
}

/*
 * Runs the current test again in a process of its own in a new IPC
 * namespace (inside a new user namespace, which needs no privilege), where
 * the next System V segment is the first and gets id 0. True in that run;
 * here false once it has ended and its result is checked, with *skipped set
 * when this system cannot make the namespaces.
 */
bool in_fresh_ipc_namespace(bool *skipped)
{
    const auto *info   = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                         info->name();

    if (getenv("QRV_TEST_FRESH_IPC") != nullptr) {
        return true;
    }
    qrv_test::TwoProcess child;
    child.start([&](qrv_test::PeerLink &link) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
            link.send("skip");
            return;
        }
        link.send("run");
        setenv("QRV_TEST_FRESH_IPC", "1", 1);
        execl("/proc/self/exe", "test_core_mem", filter.c_str(), (char *)nullptr);
        ADD_FAILURE() << "cannot run " << filter << " again: " << strerror(errno);
    });
    std::string answer;
    EXPECT_TRUE(child.link().recv(&answer));
    *skipped = (answer == "skip");
    EXPECT_TRUE(child.join()) << "the run of " << filter << " in a new IPC namespace failed";
    return false;
}

/* Segment id 0 is a valid id: the key of memory in it still names the
 * segment, and a key without a segment is told apart from it. */
TEST_F(MemContext, SegmentIdZeroIsNamedInTheKey)
{
    bool skipped = false;
    if (!in_fresh_ipc_namespace(&skipped)) {
        if (skipped) {
            GTEST_SKIP() << "no user and IPC namespaces on this system";
        }
        return;
    }
    create({QRV_ALLOCATOR_SYSV});
    without_ib();

    void *allocated = nullptr;
    size_t length   = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &allocated, &length, 0, nullptr, 0));
    void *user      = user_pages(4096);
    size_t user_len = 4096;
    ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &user, &user_len, 0, nullptr, 0));

    qrv_mem_key_t key;
    ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, allocated, &key));
    qrv_shm_mem_key_t slice = shm_slice(key);
    ASSERT_TRUE(qrv_shm_mem_key_has_segment(&slice));
    EXPECT_EQ(0, slice.shmid) << "not the namespace's first segment";
    /* A peer attaches the memory by that id. */
    memset(allocated, 0x3c, length);
    void *attached = shmat(slice.shmid, nullptr, SHM_RDONLY);
    ASSERT_NE((void *)-1, attached);
    EXPECT_EQ(0, memcmp(attached, allocated, length));
    shmdt(attached);

    ASSERT_EQ(QRV_OK, qrv_mem_get_key(context_, user, &key));
    slice = shm_slice(key);
    EXPECT_FALSE(qrv_shm_mem_key_has_segment(&slice));

    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, allocated, length, 0));
    EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, user, user_len, 0));
}

/* A manager whose first registration of a range holds its thread until it
 * is let go (or a minute has passed); later ones pass. */
struct held_mm {
    static std::atomic<int> inside, release;

    static qrv_error_t map_local(qrv_h, void *, size_t, qrv_mm_mapping_t *, int, int)
    {
        if (inside.exchange(1) == 0) {
            for (int i = 0; (i < 60000) && !release; ++i) {
                usleep(1000);
            }
        }
        return QRV_OK;
    }
    static qrv_error_t alloc(qrv_h, qrv_allocator_t, size_t *, void **, qrv_mm_mapping_t *,
                             const char *, unsigned)
    {
        return QRV_ERR_UNSUPPORTED;
    }
    static void free(qrv_h, qrv_allocator_t, void *, qrv_mm_mapping_t *) {}
    static void unmap(qrv_h, qrv_mm_mapping_t *) {}
    static void get_mkey(qrv_h, qrv_mm_mapping_t *, void *) {}
    static void mapping_desc(qrv_h, qrv_mm_mapping_t *, char *buf, size_t max)
    {
        snprintf(buf, max, "held");
    }
    static void mem_key_desc(qrv_h, const void *, char *buf, size_t max)
    {
        snprintf(buf, max, "held");
    }

    static constexpr qrv_mm_t mm = {.name           = "held",
                                    .map_obj_size   = 8,
                                    .mem_key_size   = 0,
                                    .alloc          = alloc,
                                    .free           = free,
                                    .map_local      = map_local,
                                    .unmap          = unmap,
                                    .get_mkey       = get_mkey,
                                    .mapping_desc   = mapping_desc,
                                    .mem_key_desc   = mem_key_desc,
                                    .map_odp_region = nullptr};
};

std::atomic<int> held_mm::inside, held_mm::release;

/* The block of signal and poll modes does not keep a second application
 * thread out: a region call made while another thread is inside one is
 * refused, and the cache stays whole. */
TEST_F(MemContext, RegionCallFromASecondThreadAtOnceIsRefused)
{
    struct {
        qrv_async_mode_t mode;
        bool get_key; /* else a second map */
    } cases[] = {
        {QRV_ASYNC_MODE_POLL, false},
        {QRV_ASYNC_MODE_POLL, true},
        {QRV_ASYNC_MODE_SIGNAL, false},
        {QRV_ASYNC_MODE_SIGNAL, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " get_key " << c.get_key);
        create({QRV_ALLOCATOR_SYSV}, c.mode);
        without_ib();
        ASSERT_EQ(QRV_OK, qrv_register_mm(context_, &held_mm::mm));
        char *buf = (char *)user_pages(2 * 4096);

        held_mm::inside          = 0;
        held_mm::release         = 0;
        qrv_error_t first_status = QRV_ERR_LAST;
        std::thread first([&] {
            void *address = buf;
            size_t length = 4096;
            first_status  = qrv_mem_map(context_, &address, &length, 0, nullptr, 0);
        });
        for (int i = 0; (i < 60000) && !held_mm::inside; ++i) {
            usleep(1000);
        }
        EXPECT_TRUE(held_mm::inside);

        void *second  = buf + 4096;
        size_t length = 4096;
        qrv_mem_key_t key;
        EXPECT_EQ(QRV_ERR_BUSY, c.get_key ? qrv_mem_get_key(context_, buf, &key)
                                          : qrv_mem_map(context_, &second, &length, 0, nullptr, 0));
        held_mm::release = 1;
        first.join();
        EXPECT_EQ(QRV_OK, first_status);

        /* Once alone, both are served. */
        EXPECT_EQ(QRV_OK, qrv_mem_get_key(context_, buf, &key));
        ASSERT_EQ(QRV_OK, qrv_mem_map(context_, &second, &length, 0, nullptr, 0));
        EXPECT_EQ(QRV_OK, qrv_mem_unmap(context_, buf, 2 * 4096, 0));
        EXPECT_EQ(0u, context_->mem.regs_count);
        qrv_unregister_mm(context_, &held_mm::mm);
        qrv_cleanup(context_);
        context_ = nullptr;
    }
}

/* An impossible kernel-copy mode fails the component, which must leave its
 * memory manager registration behind it no more than anything else (the
 * leak check of the sanitizer build sees it otherwise). */
TEST(ShmComponent, invalid_kcopy_mode_fails_without_leftovers)
{
    qrv_context_opts_t opts;
    qrv_h context = nullptr;

    memset(&opts, 0, sizeof(opts));
    opts.async_mode     = QRV_ASYNC_MODE_POLL;
    opts.shm_kcopy_mode = QRV_SHM_KCOPY_MODE_LAST; /* no such mode */
    LogCapture log;
    EXPECT_EQ(QRV_ERR_IO_ERROR, qrv_init(&opts, &context));
    EXPECT_TRUE(log.has("invalid kernel copy mode for the shared memory transport: 3"))
        << log.text();
}

} // namespace
