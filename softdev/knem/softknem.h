/*
 * libsoftknem.so: a user-space stand-in for the knem kernel-copy device,
 * loaded with LD_PRELOAD where the kernel module is missing.
 *
 * open("/dev/knem") returns a memfd, so that the asynchronous status array is
 * a real shared mapping; ioctl, close and mmap of that descriptor are served
 * here (mmap checks the request and maps the memfd: one array per descriptor)
 * and every other call goes on to libc. Regions live in a shared registry (a POSIX
 * shm object) under 64-bit cookies; inline copies run process_vm_readv or
 * process_vm_writev against the region's owner, in the caller's thread or, for
 * asynchronous copies, in a worker thread of the device that then writes the
 * slot's status byte.
 *
 * Settings (read at each open of the device):
 *   QRV_SOFTKNEM_REGISTRY  shm object name of the registry ("/name"); default
 *                          "/qrv-softknem-<uid>-<process group>", shared by a
 *                          test program and the processes it forks
 *   QRV_SOFTKNEM_ABI       ABI version that KNEM_CMD_GET_INFO reports (13)
 *   QRV_SOFTKNEM_FEATURES  feature bits that KNEM_CMD_GET_INFO reports (0)
 *   QRV_SOFTKNEM_ASYNC_DELAY_US
 *                          microseconds the worker waits before each
 *                          asynchronous copy (0), so that tests can find
 *                          copies in flight; at most 10 s
 *   QRV_SOFTKNEM_FAIL      forced failures, a comma list of point[@n]: open,
 *                          info, create, destroy, copy (the command fails with
 *                          EIO or ENODEV), status (the copy is skipped and its
 *                          status is KNEM_STATUS_FAILED); "@n" fails only the
 *                          n-th such command of the device (1-based)
 *
 * Command arguments are read and written in place, as the kernel does, with
 * a handler of SIGSEGV and SIGBUS installed at the first command that turns a
 * fault inside those copies into EFAULT and passes every other fault on to
 * the handler it replaced (a handler that the program installs later, without
 * passing faults on, takes a bad argument's fault for its own).
 *
 * Under ThreadSanitizer the worker's copies are seen (process_vm_* is
 * intercepted), and so is their order: the caller reads a status byte through
 * its own mapping, which the detector cannot tie to the worker's store, so
 * the worker also releases the caller's address of the byte.
 */
#ifndef SOFTDEV_KNEM_SOFTKNEM_H_
#define SOFTDEV_KNEM_SOFTKNEM_H_

#include "qrv/comp/shm/knem_io.h"

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

#define SOFTKNEM_EXPORT __attribute__((visibility("default")))

#if defined(__SANITIZE_THREAD__)
#define SOFTKNEM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOFTKNEM_TSAN 1
#endif
#endif

/* Segments of one region; a region of more fails with E2BIG. */
#define SOFTKNEM_REGION_IOVEC_MAX   64
/* Local segments of one inline copy. */
#define SOFTKNEM_COPY_IOVEC_MAX     1024
/* Regions of one registry (all processes that share it). */
#define SOFTKNEM_REGION_MAX         4096
/* Processes attached to one registry at a time. */
#define SOFTKNEM_ATTACH_MAX         256
/* Bytes of the device file, hence the largest status array. */
#define SOFTKNEM_STATUS_ARRAY_MAX   (1UL << 20)
/* Longest wait before an asynchronous copy (QRV_SOFTKNEM_ASYNC_DELAY_US). */
#define SOFTKNEM_ASYNC_DELAY_MAX_US 10000000U
/* Open devices of one process. */
#define SOFTKNEM_DEVICE_MAX         64

/* ---- settings ---- */

enum softknem_fail_point {
    SOFTKNEM_FAIL_OPEN,
    SOFTKNEM_FAIL_INFO,
    SOFTKNEM_FAIL_CREATE,
    SOFTKNEM_FAIL_DESTROY,
    SOFTKNEM_FAIL_COPY,
    SOFTKNEM_FAIL_STATUS,
    SOFTKNEM_FAIL_LAST
};

struct softknem_fail_rule {
    bool active;
    uint64_t nth; /* 0: every command of that kind */
};

struct softknem_config {
    uint32_t abi;
    uint32_t features;
    uint32_t async_delay_us;
    char registry_name[NAME_MAX];
    softknem_fail_rule fail[SOFTKNEM_FAIL_LAST];
};

/* Fills the settings from the environment; false (and a line on stderr) when
 * a setting is malformed. */
bool softknem_config_read(softknem_config *config);

/* ---- processes and user memory ---- */

/* A process named so that a recycled pid does not pass for it. */
struct softknem_owner {
    int32_t pid;
    uint32_t pad;
    uint64_t start_time; /* clock ticks after boot, /proc/<pid>/stat field 22 */
};

/* The calling process's pid, cached (and learnt anew after a fork). */
pid_t softknem_getpid(void);
/* The calling process. */
bool softknem_self(softknem_owner *owner);
/* True while the process named runs (a zombie does not). Cheap after the
 * first question about an owner: a process descriptor answers, and an answer
 * less than a millisecond old stands without asking it again. */
bool softknem_owner_alive(const softknem_owner *owner);
/* The same, from the descriptor now: for a copy that failed against an
 * owner found alive a moment ago. */
bool softknem_owner_alive_now(const softknem_owner *owner);

/* Copy between the caller's memory and ours the way the kernel does for an
 * ioctl argument: a bad address gives EFAULT, not a crash. 0 or an errno. */
int softknem_copy_from_user(void *dst, uint64_t src, size_t length);
int softknem_copy_to_user(uint64_t dst, const void *src, size_t length);

/* Moves length bytes between local and remote segments of process pid (read:
 * remote to local; write: local to remote). 0 or an errno. */
int softknem_vm_copy(pid_t pid, bool write, const struct iovec *local, size_t local_nr,
                     const struct iovec *remote, size_t remote_nr);

/* ---- registry ---- */

/* A region as the copy path needs it, taken out of the registry. */
struct softknem_region {
    softknem_owner owner;
    uint64_t length;
    uint32_t protection;
    uint32_t iovec_nr;
    knem_cmd_param_iovec iovec[SOFTKNEM_REGION_IOVEC_MAX];
};

/* Attaches the calling process to the named registry (creating it when it is
 * the first). 0 or an errno. */
int softknem_registry_attach(const char *name);
/* Records a region of the calling process opened through device serial
 * `device`; returns 0 and the cookie, or an errno. */
int softknem_registry_insert(uint64_t device, const softknem_region *region, uint64_t *cookie_p);
/* Removes a region that device `device` of the calling process created. */
int softknem_registry_remove(uint64_t device, uint64_t cookie);
/* Removes every region of device `device` of the calling process. */
void softknem_registry_remove_device(uint64_t device);
/* Copies the region named by cookie out; EINVAL when there is none (a dead
 * owner's regions are gone, as when the device closes with its process). */
int softknem_registry_lookup(uint64_t cookie, softknem_region *region);
/* After a copy against the region failed: EINVAL (and the region gone) when
 * its owner has exited since the lookup, else 0. */
int softknem_registry_recheck(uint64_t cookie, const softknem_region *region);

/* ---- devices ---- */

struct softknem_job;

struct softknem_device {
    int fd;
    dev_t st_dev; /* identify the memfd behind fd, so that a */
    ino_t st_ino; /* descriptor closed behind our back is not ours */
    uint64_t serial;
    softknem_config config;
    std::atomic<uint64_t> fail_count[SOFTKNEM_FAIL_LAST];

    /* Status array, mapped from the same memfd the caller maps. */
    uint8_t *status;
    /* The caller's mapping of it. One at a time per descriptor: the slot
     * index of a copy does not say which of several arrays it means. */
    void *user_map;
    size_t user_map_len;

    /* Asynchronous copies, done in order by one worker thread. */
    pthread_mutex_t lock;
    pthread_cond_t cond;
    softknem_job *queue_head;
    softknem_job *queue_tail;
    bool worker_running;
    bool stopping;
    pthread_t worker;
};

/* An asynchronous copy waiting for the worker. */
struct softknem_job {
    softknem_job *next;
    softknem_owner owner;
    bool write;
    bool forced_failure;
    uint32_t index;
    uint8_t *user_status; /* the caller's view of the status byte, or null */
    size_t local_nr;
    size_t remote_nr;
    struct iovec *local; /* local_nr + remote_nr entries, remote after local */
};

/* Counts one command of kind `point`; true when a forced failure applies. */
bool softknem_device_fail(softknem_device *dev, softknem_fail_point point);
/* Queues an asynchronous copy (starting the worker when needed). 0 or an errno. */
int softknem_device_submit(softknem_device *dev, softknem_job *job);
/* Waits for queued copies and stops the worker. */
void softknem_device_stop_worker(softknem_device *dev);
/* Runs one copy now; the status it ends with. */
uint8_t softknem_job_run(const softknem_job *job);

/* Commands of the device, by request code. 0 or an errno. */
int softknem_device_ioctl(softknem_device *dev, unsigned long request, void *arg);

/* Descriptor table of the process. */
int softknem_device_open(int flags);
/* Device behind fd, or null for every other descriptor (kept cheap: called
 * for every ioctl and close of the process). verify asks the kernel whether
 * fd is still our file (one system call); without it the table answers. */
softknem_device *softknem_device_find(int fd, bool verify);
/* Forgets fd's device, its regions and its worker; the caller closes fd. */
void softknem_device_close(softknem_device *dev);
/* Devices currently open in the process; the interposers' fast path. */
extern std::atomic<int> softknem_device_count;

/* Maps the status array for the caller (offset 0, at most the array's size,
 * shared). MAP_FAILED and errno EBUSY while the descriptor's array is
 * mapped already. */
void *softknem_device_mmap(softknem_device *dev, void *addr, size_t length, int prot, int flags,
                           off_t offset);
/* Status arrays the caller has mapped; munmap's fast path. */
extern std::atomic<int> softknem_user_map_count;
/* Called before the caller unmaps a range: forgets the arrays inside it. */
void softknem_device_munmap(void *addr, size_t length);
/* The caller's address of slot index of dev's status array, or null when it
 * has not mapped that far. */
uint8_t *softknem_device_user_status(softknem_device *dev, uint32_t index);

/* ---- libc underneath ---- */

struct softknem_libc {
    int (*ioctl)(int, unsigned long, ...);
    int (*close)(int);
    void *(*mmap)(void *, size_t, int, int, int, off_t);
    int (*munmap)(void *, size_t);
};

/* The next definitions after ours: libc, as a sanitizer's runtime is loaded
 * before us. For the interposers to pass calls on, and for our own mappings;
 * descriptors of ordinary files go through the ordinary entry points, so that
 * a sanitizer in front of us sees them opened and closed (or it takes a
 * number's next owner for a race with our use of it). */
const softknem_libc *softknem_real(void);

/* One line on stderr, prefixed "softknem: ". */
void softknem_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
