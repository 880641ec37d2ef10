/*
 * Gathers Linux and x86 system facts for the rest of the library: host, user and process names,
 * ids mixed from the prime table, CPU frequency, model and affinity, page sizes, System V shared
 * memory, memory protection read from /proc/self/maps, and output files named by templates. Most
 * lookups run once and cache their answer in a file-level static, where an empty string, 0 or -1
 * means not yet known. A failed lookup leaves that mark, so the next call tries again. Numeric
 * caches are relaxed atomics, and the maps descriptor is shared through a compare-and-exchange so
 * that one opened descriptor is kept.
 */
#include "qrv/util/sys/sys.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"
#include "qrv/util/sys/math.h"
#include "qrv/util/time/clock_rate.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QRV_HAVE_VALGRIND 1
#else
#define QRV_HAVE_VALGRIND 0
#endif

#define QRV_SYS_NAME_MAX         256
#define QRV_SYS_PATH_MAX         1024
#define QRV_SYS_DEFAULT_HUGEPAGE 2097152ul
#define QRV_SYS_OUTPUT_NAME_MAX  256
#define QRV_SYS_MAPS_BUF_SIZE    1024
/* Re-reads of the maps file after a line that does not parse (the mappings
 * may change under the reader); a file that never parses must not hang us. */
#define QRV_SYS_MAPS_MAX_RETRIES 16

static char qrv_sys_host_name[QRV_SYS_NAME_MAX];
static char qrv_sys_user_name[QRV_SYS_NAME_MAX];
static char qrv_sys_cmdline[QRV_SYS_PATH_MAX];
static std::atomic<uint64_t> qrv_sys_mac_address{0};
static std::atomic<size_t> qrv_sys_page_size{0};
static std::atomic<size_t> qrv_sys_huge_page_size{0};
static std::atomic<int> qrv_sys_maps_fd{-1};
static std::atomic<double> qrv_sys_clocks_per_sec{0.0};

// Returns a pointer into path itself, just past the last slash: "a/b/c" gives "c", "a/b/" gives an
// empty string, and a path with no slash comes back whole.
const char *qrv_sys_basename(const char *path) noexcept
{
    const char *slash = strrchr(path, '/');
    return (slash == nullptr) ? path : slash + 1;
}

/* Names and identity */

const char *qrv_get_host_name(void) noexcept
{
    char name[QRV_SYS_NAME_MAX];

    if (qrv_sys_host_name[0] == '\0') {
        /* gethostname() does not terminate a name that fills the buffer */
        if (gethostname(name, sizeof(name) - 1) != 0) {
            // On failure the cache stays empty, so each later call asks again.
            name[0] = '\0';
        }
        name[sizeof(name) - 1] = '\0';
        // Only the part before the first dot is kept: "node1.lab" becomes "node1".
        name[strcspn(name, ".")] = '\0';
        memcpy(qrv_sys_host_name, name, sizeof(name));
    }
    return qrv_sys_host_name;
}

const char *qrv_get_user_name(void) noexcept
{
    char name[QRV_SYS_NAME_MAX];

    if (qrv_sys_user_name[0] == '\0') {
        // Same sentinel as the host name: an empty result is asked for again at the next call.
        if (getlogin_r(name, sizeof(name)) != 0) {
            name[0] = '\0';
        }
        name[sizeof(name) - 1] = '\0';
        memcpy(qrv_sys_user_name, name, sizeof(name));
    }
    return qrv_sys_user_name;
}

/* Read at every call (the executable may be renamed while it runs), into a
 * buffer of the calling thread: another thread may be reading its own copy. */
const char *qrv_get_exe(void) noexcept
{
    static thread_local char exe[QRV_SYS_PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);

    // readlink does not add the NUL, hence the byte kept free above; on failure (-1) the result is
    // an empty string.
    exe[(length < 0) ? 0 : length] = '\0';
    return exe;
}

const char *qrv_get_process_cmdline(void) noexcept
{
    ssize_t length;

    if (qrv_sys_cmdline[0] == '\0') {
        // Silent: a missing file only leaves the cache empty. The read stops one byte short of the
        // buffer and always adds a NUL.
        length = qrv_read_file(qrv_sys_cmdline, sizeof(qrv_sys_cmdline), 1,
                               "/proc/self/cmdline");
        /* Arguments are separated (and the last one ended) by NUL bytes */
        for (ssize_t i = 0; i < length; ++i) {
            // Example: "a\0b\0" with length 4 becomes "a b\0", and only the final NUL stays as
            // terminator.
            if ((qrv_sys_cmdline[i] == '\0') && (i + 1 < length)) {
                qrv_sys_cmdline[i] = ' ';
            }
        }
    }
    return qrv_sys_cmdline;
}

void qrv_expand_path(const char *path, char *fullpath, size_t max) noexcept
{
    char cwd[QRV_SYS_PATH_MAX];

    // With no room, fullpath is left untouched; otherwise snprintf cuts the result to max - 1
    // characters.
    if (max == 0) {
        return;
    }

    if (path[0] == '/') {
        snprintf(fullpath, max, "%s", path);
    } else if (getcwd(cwd, sizeof(cwd)) != nullptr) {
        snprintf(fullpath, max, "%s/%s", cwd, path);
    } else {
        qrv_warn("failed to expand path '%s' (%s), using original path", path,
                 strerror(errno));
        snprintf(fullpath, max, "%s", path);
    }
}

uint64_t qrv_get_mac_address(void) noexcept
{
    char buffer[1024];
    struct ifconf ifc;
    struct ifreq *ifr, *end;
    // 0 means not known yet, so a host where no address is found is asked again on each call.
    uint64_t address = qrv_sys_mac_address.load(std::memory_order_relaxed);
    int sock;

    if (address != 0) {
        return address;
    }

    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        qrv_error("failed to create socket: %m");
        return 0;
    }

    // SIOCGIFCONF fills the buffer with one struct ifreq per interface the kernel lists, as many
    // as fit.
    ifc.ifc_len = sizeof(buffer);
    ifc.ifc_buf = buffer;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
        qrv_error("ioctl(SIOCGIFCONF) failed: %m");
        goto out_close;
    }

    /* The kernel never reports more than the buffer holds, but do not trust
     * the length beyond it either. */
    end = reinterpret_cast<struct ifreq *>(buffer) +
          qrv_min((size_t)ifc.ifc_len, sizeof(buffer)) / sizeof(struct ifreq);
    for (ifr = reinterpret_cast<struct ifreq *>(buffer); ifr < end; ++ifr) {
        // Each ioctl rewrites the same record's union but keeps its name, so the flags are read
        // before the hardware address replaces them, and loopback is skipped.
        if (ioctl(sock, SIOCGIFFLAGS, ifr) < 0) {
            qrv_error("ioctl(SIOCGIFFLAGS) failed: %m");
            break;
        }
        if (ifr->ifr_flags & IFF_LOOPBACK) {
            continue;
        }
        if (ioctl(sock, SIOCGIFHWADDR, ifr) < 0) {
            qrv_error("ioctl(SIOCGIFHWADDR) failed: %m");
            break;
        }
        // The six address bytes fill the low bytes of the value (x86 is little-endian) and the top
        // two stay 0; the first non-loopback interface that answers wins.
        memcpy(&address, ifr->ifr_hwaddr.sa_data, 6);
        break;
    }

    if (address != 0) {
        qrv_trace("MAC address is 0x%012lX", (unsigned long)address);
        qrv_sys_mac_address.store(address, std::memory_order_relaxed);
    }

out_close:
    close(sock);
    return address;
}

uint64_t qrv_host_name_sum(const char *host_name, unsigned prime_index) noexcept
{
    size_t length = strlen(host_name);
    uint64_t sum  = 0;
    uint64_t word;
    size_t n;

    // Splits the name into 8-byte words, the last one zero-padded, and multiplies each by the next
    // prime; products and sum wrap modulo 2^64. Example: "node1" is one word holding its five
    // bytes and three zeros, times the prime at prime_index.
    for (size_t offset = 0; offset < length; offset += sizeof(word)) {
        n     = qrv_min(sizeof(word), length - offset);
        word  = 0;
        memcpy(&word, host_name + offset, n);
        sum += qrv_get_prime(prime_index++) * word;
    }
    return sum;
}

uint64_t qrv_machine_guid(void) noexcept
{
    // Stable across calls while the MAC address and host name stay the same; prime 0 weights the
    // address and primes from 1 onward weight the name.
    return qrv_get_prime(0) * qrv_get_mac_address() +
           qrv_host_name_sum(qrv_get_host_name(), 1);
}

uint64_t qrv_generate_uuid(uint64_t seed) noexcept
{
    struct timeval tv;

    gettimeofday(&tv, nullptr);
    // Each term is weighted by a different prime. Pid, timestamp counter and microseconds make ids
    // differ between processes and calls, and the sum wraps modulo 2^64.
    return qrv_get_prime(0) * (uint64_t)getpid() +
           qrv_get_prime(1) * (uint64_t)__rdtsc() +
           seed +
           qrv_get_prime(3) * (uint64_t)tv.tv_sec +
           qrv_get_prime(2) * qrv_get_mac_address() +
           qrv_get_prime(4) * (uint64_t)tv.tv_usec +
           qrv_host_name_sum(qrv_get_host_name(), 5);
}

uint64_t qrv_string_to_id(const char *str) noexcept
{
    uint64_t id = 0;

    // At most 7 bytes are copied, so the top byte is always 0: "ABCDEFGHI" gives the bytes of
    // "ABCDEFG", the same id as any string starting with them.
    memcpy(&id, str, qrv_min(strlen(str), sizeof(id) - 1));
    return id;
}

/* CPU */

/* Offers each line of path to match(line, arg) until it returns true; a
 * line longer than the buffer is read in parts of which only the first is
 * offered, so the rest of a long line never passes for a line of its own.
 * False when the file cannot be opened. */
static bool qrv_sys_scan_lines(const char *path, bool (*match)(const char *line, void *arg),
                               void *arg)
{
    char line[256];
    // True while the next fgets starts a new line; false after a read that stopped without
    // reaching a newline.
    int line_start = 1;
    FILE *f;

    f = fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (line_start && match(line, arg)) {
            break;
        }
        line_start = (strchr(line, '\n') != nullptr);
    }
    fclose(f);
    return true;
}

// Running state for the cpuinfo scan: the highest frequency seen, in MHz, and whether any two
// lines disagreed.
struct qrv_sys_cpu_mhz_t {
    double max_mhz;
    int    conflict;
};

static bool qrv_sys_match_cpu_mhz(const char *line, void *arg)
{
    auto *state = static_cast<qrv_sys_cpu_mhz_t *>(arg);
    double mhz;

    // Spaces in the format match any whitespace, including the tabs of lines like "cpu MHz\t\t:
    // 2400.000"; non-finite and non-positive values are ignored.
    if ((sscanf(line, "cpu MHz : %lf", &mhz) == 1) && isfinite(mhz) && (mhz > 0.0)) {
        // Example: lines with 2400 then 3000 set conflict and leave 3000 as the maximum.
        if ((state->max_mhz != 0.0) && (mhz != state->max_mhz)) {
            state->conflict = 1;
        }
        state->max_mhz = qrv_max(state->max_mhz, mhz);
    }
    return false;   /* every processor's line counts */
}

double qrv_get_cpu_clock_freq(void) noexcept
{
    qrv_sys_cpu_mhz_t state = {0.0, 0};
    double max_mhz;
    int conflict;

    if (!qrv_sys_scan_lines("/proc/cpuinfo", qrv_sys_match_cpu_mhz, &state)) {
        return 0.0;
    }
    max_mhz  = state.max_mhz;
    conflict = state.conflict;

    if (conflict) {
        qrv_debug("Conflicting CPU frequencies detected, using: %.2f", max_mhz);
    }
    // MHz to Hz; a file without a usable "cpu MHz" line gives 0.
    return max_mhz * 1e6;
}

static double qrv_sys_monotonic_sec(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double qrv_calibrate_cpu_clocks_per_sec(void) noexcept
{
    const double period = 0.01;
    double start_sec, elapsed;
    uint64_t start_tsc;

    start_sec = qrv_sys_monotonic_sec();
    start_tsc = __rdtsc();
    do {
        elapsed = qrv_sys_monotonic_sec() - start_sec;
    } while (elapsed < period);
    // Busy-waits at least 10 ms against the monotonic clock, so elapsed is never 0. Example:
    // 30,000,000 timestamp ticks in 0.01 s give 3e9 ticks per second.
    return (double)(__rdtsc() - start_tsc) / elapsed;
}

double qrv_get_cpu_clocks_per_sec(void) noexcept
{
    double rate = qrv_sys_clocks_per_sec.load(std::memory_order_relaxed);

    if (rate == 0.0) {
        /* Every time conversion divides by this rate: never 0, and never the
         * current frequency of a core that scales its clock */
        rate = qrv_time_check_clock_rate(qrv_get_cpu_clock_freq(),
                                         qrv_calibrate_cpu_clocks_per_sec());
        qrv_sys_clocks_per_sec.store(rate, std::memory_order_relaxed);
    }
    return rate;
}

void qrv_cpuid(unsigned level, unsigned *eax, unsigned *ebx, unsigned *ecx,
               unsigned *edx) noexcept
{
    // __cpuid is a macro that assigns the four registers to its last arguments, hence the
    // dereferences.
    __cpuid(level, *eax, *ebx, *ecx, *edx);
}

qrv_cpu_model_t qrv_cpu_model_from_signature(uint32_t eax) noexcept
{
    // Signature fields: model in bits 4-7, family in bits 8-11, extended model in bits 16-19 and
    // extended family in bits 20-27.
    unsigned model  = (eax >> 4) & 0xf;
    unsigned family = (eax >> 8) & 0xf;

    if ((family == 0x6) || (family == 0xf)) {
        // Example: eax 0x306C3 has family 6, model 0xC and extended model 3, giving model 0x3C =
        // 60, which maps to Haswell below.
        model |= ((eax >> 16) & 0xf) << 4;
    }
    if (family == 0xf) {
        // Family 15 plus its extension can never equal 6, so such CPUs fall to unknown.
        family += (eax >> 20) & 0xff;
    }

    if (family != 0x6) {
        return QRV_CPU_MODEL_UNKNOWN;
    }

    switch (model) {
    case 26: case 30: case 31: case 46:
        return QRV_CPU_MODEL_INTEL_NEHALEM;
    case 37: case 44: case 47:
        return QRV_CPU_MODEL_INTEL_WESTMERE;
    case 42: case 45:
        return QRV_CPU_MODEL_INTEL_SANDYBRIDGE;
    case 58: case 62:
        return QRV_CPU_MODEL_INTEL_IVYBRIDGE;
    case 60: case 63:
        return QRV_CPU_MODEL_INTEL_HASWELL;
    default:
        return QRV_CPU_MODEL_UNKNOWN;
    }
}

qrv_cpu_model_t qrv_get_cpu_model(void) noexcept
{
    unsigned eax, ebx, ecx, edx;

    // Leaf 1 returns the processor signature in eax.
    qrv_cpuid(1, &eax, &ebx, &ecx, &edx);
    return qrv_cpu_model_from_signature(eax);
}

int qrv_get_first_cpu(void) noexcept
{
    cpu_set_t mask;
    long count;
    int ret;

    count = sysconf(_SC_NPROCESSORS_CONF);
    if (count < 0) {
        qrv_error("failed to get local cpu count: %m");
        // sysconf's -1 is passed on as the error result.
        return (int)count;
    }

    CPU_ZERO(&mask);
    ret = sched_getaffinity(0, sizeof(mask), &mask);
    if (ret < 0) {
        qrv_error("failed to get process affinity: %m");
        return ret;
    }

    // The bound keeps CPU_ISSET inside the mask. The lowest CPU the process may run on is
    // returned, or count when none is set.
    for (long cpu = 0; cpu < qrv_min(count, (long)CPU_SETSIZE); ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            return (int)cpu;
        }
    }
    return (int)count;
}

pid_t qrv_get_tid(void) noexcept
{
    // Kernel thread id through the raw system call; it is not the same value as pthread_self().
    return (pid_t)syscall(SYS_gettid);
}

int qrv_sys_futex(volatile void *addr1, int op, int val1, struct timespec *timeout,
                  void *uaddr2, int val3) noexcept
{
    // Passes the arguments straight to the futex system call; failure comes back as -1 with errno
    // set.
    return (int)syscall(SYS_futex, addr1, op, val1, timeout, uaddr2, val3);
}

/* Memory */

size_t qrv_get_page_size(void) noexcept
{
    size_t size = qrv_sys_page_size.load(std::memory_order_relaxed);
    long value;

    if (size == 0) {
        value = sysconf(_SC_PAGESIZE);
        // Falls back to 4096 when sysconf gives no positive value.
        size  = (value > 0) ? (size_t)value : 4096;
        qrv_sys_page_size.store(size, std::memory_order_relaxed);
    }
    return size;
}

static bool qrv_sys_match_huge_page_size(const char *line, void *arg)
{
    long kb;

    // The bound keeps kb * 1024 within size_t. Example: "Hugepagesize:    2048 kB" gives 2097152
    // bytes.
    if ((sscanf(line, "Hugepagesize: %ld kB", &kb) == 1) && (kb > 0) &&
        ((unsigned long)kb <= (SIZE_MAX >> 10))) {
        *static_cast<size_t *>(arg) = (size_t)kb * 1024;
        return true;
    }
    return false;
}

size_t qrv_get_huge_page_size(void) noexcept
{
    size_t size = qrv_sys_huge_page_size.load(std::memory_order_relaxed);

    if (size != 0) {
        return size;
    }

    // Its return value is not needed: an unreadable file leaves size at 0, which selects the
    // default below.
    qrv_sys_scan_lines("/proc/meminfo", qrv_sys_match_huge_page_size, &size);

    if (size != 0) {
        qrv_trace("detected huge page size: %zu", size);
    } else {
        size = QRV_SYS_DEFAULT_HUGEPAGE;
        qrv_warn("cannot determine huge page size, using default: %zu", size);
    }
    qrv_sys_huge_page_size.store(size, std::memory_order_relaxed);
    return size;
}

qrv_error_t qrv_sysv_alloc(size_t *size, void **address_p, int flags, int *shmid) noexcept
{
    struct shminfo shm_info;
    size_t alloc_size, unit;
    void *ptr;
    int ret, err;

    unit       = (flags & SHM_HUGETLB) ? qrv_get_huge_page_size() : qrv_get_page_size();
    // Example: a request of 5000 bytes with 4096-byte pages becomes 8192, and that rounded size is
    // written back even when allocation fails later.
    alloc_size = qrv_align_up(*size, unit);
    if (alloc_size < *size) {
        /* so large that rounding wrapped around */
        return QRV_ERR_NO_MEMORY;
    }
    *size = alloc_size;

    /* Private to the owner's processes: peers of the same user attach it by id */
    flags |= IPC_CREAT | 0600;
    *shmid = shmget(IPC_PRIVATE, alloc_size, flags);
    if (*shmid < 0) {
        // Shortage errors all map to QRV_ERR_NO_MEMORY. For normal pages, the system-wide segment
        // limit read with IPC_INFO is logged as a hint.
        switch (errno) {
        case EPERM:
        case ENOMEM:
        case ENFILE:
        case ENOSPC:
            if (!(flags & SHM_HUGETLB) &&
                (shmctl(0, IPC_INFO, reinterpret_cast<struct shmid_ds *>(&shm_info)) >= 0)) {
                qrv_error("shmget failed (size=%zu): The max number of shared memory segments "
                          "in the system is = %ld. Please try to increase this value through "
                          "/proc/sys/kernel/shmmni", alloc_size, (long)shm_info.shmmni);
            }
            return QRV_ERR_NO_MEMORY;
        case EINVAL:
            qrv_error("A new segment was to be created and size < SHMMIN or size > SHMMAX, "
                      "or no new segment was to be created. A segment with given key "
                      "existed, but size is greater than the size of that segment. Please "
                      "check shared memory limits by 'ipcs -l'.");
            return QRV_ERR_NO_MEMORY;
        default:
            qrv_error("shmget(size=%zu, flags=0x%x) returned unexpected error: %m. Please "
                      "check shared memory limits by 'ipcs -l'.", alloc_size, flags);
            return QRV_ERR_SHMEM_SEGMENT;
        }
    }

    ptr = shmat(*shmid, nullptr, 0);
    // Saved before shmctl below can overwrite errno, and restored on failure so that the caller's
    // %m reports the shmat error.
    err = errno;

    /* Marked for removal whether the attach worked or not: a segment that
     * nobody attached would otherwise stay in the system forever, and an
     * attached one disappears with its last detach. */
    ret = shmctl(*shmid, IPC_RMID, nullptr);
    if (ret != 0) {
        qrv_warn("shmctl(IPC_RMID, shmid=%d) returned %d: %m", *shmid, ret);
    }

    // shmat signals failure with (void *)-1, not nullptr.
    if (ptr == reinterpret_cast<void *>(-1)) {
        errno = err;
        if (err == ENOMEM) {
            return QRV_ERR_NO_MEMORY;
        } else if ((err == EINVAL) && qrv_is_running_on_valgrind()) {
            /* valgrind cannot attach huge-page segments */
            return QRV_ERR_NO_MEMORY;
        }
        qrv_error("shmat(shmid=%d) returned unexpected error: %m", *shmid);
        return QRV_ERR_SHMEM_SEGMENT;
    }

    *address_p = ptr;
    return QRV_OK;
}

void qrv_sysv_free(void *address) noexcept
{
    if (shmdt(address) != 0) {
        qrv_warn("Unable to detach shared memory segment at %p: %m", address);
    }
}

int qrv_is_running_on_valgrind(void) noexcept
{
#if QRV_HAVE_VALGRIND
    // Nonzero only under valgrind; built without its header, this is always 0.
    return RUNNING_ON_VALGRIND;
#else
    return 0;
#endif
}

namespace {

// Outcome of one maps line or pass: keep reading, search.prot holds the answer, or a line did not
// parse and the pass must restart.
enum qrv_maps_line_result {
    QRV_MAPS_CONTINUE,
    QRV_MAPS_DONE,
    QRV_MAPS_PARSE_ERROR
};

struct qrv_maps_search {
    uintptr_t from;     /* start of the part of the range not yet covered */
    uintptr_t to;
    unsigned  prot;     /* bits every mapping seen so far has */
};

qrv_maps_line_result qrv_maps_parse_line(qrv_maps_search *search, const char *line)
{
    unsigned long start, end;
    char r, w, x, p;

    // Only the address range and the first four permission letters are read; for example,
    // "7f00-7f80 r-xp ..." gives r, -, x, p.
    if (sscanf(line, "%lx-%lx %c%c%c%c", &start, &end, &r, &w, &x, &p) != 6) {
        qrv_debug("proc/maps parse error at '%40s', retrying", line);
        return QRV_MAPS_PARSE_ERROR;
    }

    /* Mappings come in address order: one that starts beyond the searched
     * address means a hole in the range. */
    if (search->from < start) {
        search->prot = 0;
        return QRV_MAPS_DONE;
    }

    // Mappings that end at or before from are passed over. Example: searching 0x1000..0x3000 with
    // rwx, a mapping 0x0-0x2000 rw- clears exec and moves from to 0x2000. A next mapping
    // 0x2000-0x4000 r-- clears write and reaches to, so the answer is read only.
    if (search->from < end) {
        qrv_trace_data("searching for %p..%p, mapping: 0x%lx..0x%lx prot %u",
                       (void *)search->from, (void *)search->to, start, end, search->prot);
        if (r != 'r') {
            search->prot &= ~QRV_MEM_PROT_READ;
        }
        if (w != 'w') {
            search->prot &= ~QRV_MEM_PROT_WRITE;
        }
        if (x != 'x') {
            search->prot &= ~QRV_MEM_PROT_EXEC;
        }
        if (end >= search->to) {
            return QRV_MAPS_DONE;
        }
        search->from = end;
    }
    return QRV_MAPS_CONTINUE;
}

/* One pass over the file; returns QRV_MAPS_PARSE_ERROR to have it read again. */
qrv_maps_line_result qrv_maps_scan(int fd, const char *name, qrv_maps_search *search)
{
    char buf[QRV_SYS_MAPS_BUF_SIZE];
    qrv_maps_line_result result;
    size_t used = 0, rest;
    int skip    = 0;   /* dropping the tail of a line longer than the buffer */
    char *line, *nl;
    ssize_t n;

    // Each pass rereads from the start, since the descriptor is kept open between calls.
    if (lseek(fd, 0, SEEK_SET) < 0) {
        qrv_fatal("failed to lseek(0): %m");
    }

    for (;;) {
        // One byte stays free for the NUL that lets each line be parsed as a string.
        n = read(fd, buf + used, sizeof(buf) - 1 - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            qrv_fatal("failed to read from %s: %m", name);
        }

        if (n == 0) {
            /* A last line without its newline */
            if ((used > 0) && !skip) {
                buf[used] = '\0';
                result    = qrv_maps_parse_line(search, buf);
                if (result != QRV_MAPS_CONTINUE) {
                    return result;
                }
            }
            // End of file came before to was reached, so part of the range is unmapped.
            search->prot = 0;
            return QRV_MAPS_DONE;
        }

        used      += n;
        buf[used]  = '\0';
        line       = buf;
        // Each complete line is parsed in place; a segment that ends a line which overflowed the
        // buffer is that line's dropped tail and is only skipped.
        while ((nl = static_cast<char *>(memchr(line, '\n', buf + used - line))) != nullptr) {
            *nl = '\0';
            if (skip) {
                skip = 0;
            } else {
                result = qrv_maps_parse_line(search, line);
                if (result != QRV_MAPS_CONTINUE) {
                    return result;
                }
            }
            line = nl + 1;
        }

        rest = buf + used - line;
        if (rest == sizeof(buf) - 1) {
            /* A line that fills the whole buffer (a long path name): its
             * beginning holds everything parsed, the rest is dropped up to
             * the next newline. */
            if (!skip) {
                result = qrv_maps_parse_line(search, buf);
                if (result != QRV_MAPS_CONTINUE) {
                    return result;
                }
                skip = 1;
            }
            used = 0;
        } else {
            // An unfinished line moves to the front, and the next read appends to it.
            memmove(buf, line, rest);
            used = rest;
        }
    }
}

} // namespace

unsigned qrv_get_mem_prot_from_maps(int fd, const char *name, uintptr_t from,
                                    uintptr_t to) noexcept
{
    qrv_maps_search search;

    // Each attempt starts the search afresh from the full rwx mask.
    for (int attempt = 0; attempt < QRV_SYS_MAPS_MAX_RETRIES; ++attempt) {
        search.from = from;
        search.to   = to;
        search.prot = QRV_MEM_PROT_READ | QRV_MEM_PROT_WRITE | QRV_MEM_PROT_EXEC;
        if (qrv_maps_scan(fd, name, &search) == QRV_MAPS_DONE) {
            return search.prot;
        }
    }

    qrv_error("%s could not be parsed after %d attempts", name, QRV_SYS_MAPS_MAX_RETRIES);
    // 0, no permission at all, also stands for a file that never parsed.
    return 0;
}

unsigned qrv_get_mem_prot(void *from, void *to) noexcept
{
    static const char *maps_name = "/proc/self/maps";
    int fd                       = qrv_sys_maps_fd.load(std::memory_order_acquire);
    int expected                 = -1;

    if (fd < 0) {
        fd = open(maps_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            qrv_fatal("cannot open %s for reading: %m", maps_name);
        }
        // Threads racing here may each open the file. The loser closes its own descriptor and
        // takes the winner's, which the failed exchange leaves in expected.
        if (!qrv_sys_maps_fd.compare_exchange_strong(expected, fd,
                                                     std::memory_order_acq_rel)) {
            close(fd);
            fd = expected;
        }
    }

    return qrv_get_mem_prot_from_maps(fd, maps_name, (uintptr_t)from, (uintptr_t)to);
}

/* Files and streams */

ssize_t qrv_read_file(char *buffer, size_t max, int silent, const char *filename_fmt,
                      ...) noexcept
{
    char filename[4096];
    size_t total = 0;
    va_list ap;
    ssize_t n;
    int fd;

    va_start(ap, filename_fmt);
    // The name is formatted before the max check, and names past 4095 characters are cut.
    vsnprintf(filename, sizeof(filename), filename_fmt, ap);
    va_end(ap);

    if (max == 0) {
        return -1;
    }

    fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!silent) {
            qrv_error("failed to open %s: %m", filename);
        }
        return -1;
    }

    // Reads until max - 1 bytes or end of file, retrying on EINTR. The content may itself hold NUL
    // bytes, so callers go by the returned count.
    while (total < max - 1) {
        n = read(fd, buffer + total, max - 1 - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!silent) {
                qrv_error("failed to read from %s: %m", filename);
            }
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        total += n;
    }

    buffer[total] = '\0';
    close(fd);
    return (ssize_t)total;
}

uint32_t qrv_file_checksum(const char *filename) noexcept
{
    char buffer[1024];
    // An empty file and an unopenable one both give 0.
    uint32_t crc = 0;
    ssize_t n;
    int fd;

    fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }

    // Stops at the first read that does not fill the buffer, which includes end of file and an
    // error (-1).
    do {
        n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            crc = qrv_calc_crc32(crc, buffer, n);
        }
    } while (n == (ssize_t)sizeof(buffer));

    close(fd);
    return crc;
}

// Expands %p (pid), %h (host), %c (first CPU, two digits), %t (local time), %u (user) and %e
// (executable name) into buf, cut to max - 1 characters. It returns the address of the terminating
// NUL, so the caller gets the length by subtraction. Example: "log_%h_%p" on host node1 with pid
// 42 gives "log_node1_42".
char *qrv_fill_filename_template(const char *tmpl, char *buf, size_t max) noexcept
{
    char *p = buf, *end;
    const char *pf;
    char text[64];
    size_t length;
    struct tm tm;
    time_t now;

    if (max == 0) {
        return buf;
    }

    end = buf + max - 1;   /* the last byte is kept for the NUL */
    *p  = '\0';
    while ((*tmpl != '\0') && (p < end)) {
        // strchrnul points at the template's NUL when no % remains, so the whole rest is copied.
        pf     = strchrnul(tmpl, '%');
        length = qrv_min((size_t)(pf - tmpl), (size_t)(end - p));
        memcpy(p, tmpl, length);
        p    += length;
        *p    = '\0';
        if ((*pf == '\0') || (p >= end)) {
            break;
        }

        /* Each insertion is cut to the room left (end - p characters) */
        switch (pf[1]) {
        case 'p':
            // end - p + 1 counts the NUL, so a value may fill the buffer exactly up to end.
            snprintf(p, end - p + 1, "%d", (int)getpid());
            tmpl = pf + 2;
            break;
        case 'h':
            snprintf(p, end - p + 1, "%s", qrv_get_host_name());
            tmpl = pf + 2;
            break;
        case 'c':
            snprintf(p, end - p + 1, "%02d", qrv_get_first_cpu());
            tmpl = pf + 2;
            break;
        case 't':
            now = time(nullptr);
            localtime_r(&now, &tm);
            strftime(text, sizeof(text), "%Y-%m-%d-%H:%M:%S", &tm);
            snprintf(p, end - p + 1, "%s", text);
            tmpl = pf + 2;
            break;
        case 'u':
            snprintf(p, end - p + 1, "%s", qrv_sys_basename(qrv_get_user_name()));
            tmpl = pf + 2;
            break;
        case 'e':
            snprintf(p, end - p + 1, "%s", qrv_sys_basename(qrv_get_exe()));
            tmpl = pf + 2;
            break;
        default:
            /* Not a directive: keep the "%" and go on right behind it */
            *p++ = '%';
            *p   = '\0';
            // Example: "%z" stays "%z", and a % at the very end is copied and ends the loop.
            tmpl = pf + 1;
            break;
        }
        // Moves p past whatever snprintf wrote, which may be less than the full value.
        p += strlen(p);
    }

    *p = '\0';
    return p;
}

qrv_error_t qrv_open_output_stream(const char *config_str, FILE **p_fstream,
                                   int *p_need_close, const char **p_next_token) noexcept
{
    char tmpl[QRV_SYS_OUTPUT_NAME_MAX];
    /* One byte more than a name may have: an expansion that reaches it did
     * not fit */
    char filename[QRV_SYS_OUTPUT_NAME_MAX + 1];
    size_t length;
    FILE *stream;

    length = strcspn(config_str, ":");
    // Empty text or "stdout" before the first colon selects stdout; p_next_token then points at
    // that colon or at the string's end.
    if ((length == 0) || ((length == 6) && !strncmp(config_str, "stdout", length))) {
        *p_fstream    = stdout;
        *p_need_close = 0;
        *p_next_token = config_str + length;
        return QRV_OK;
    }

    if ((length == 6) && !strncmp(config_str, "stderr", length)) {
        *p_fstream    = stderr;
        *p_need_close = 0;
        *p_next_token = config_str + length;
        return QRV_OK;
    }

    if (!strncmp(config_str, "file:", 5)) {
        // Optional prefix: "file:out_%p.log:x" gives the template "out_%p.log" and leaves ":x" for
        // the caller.
        config_str += 5;
    }

    length = strcspn(config_str, ":");
    /* A name that does not fit is refused rather than cut: a cut name could
     * open, and overwrite, another file. */
    if (length >= sizeof(tmpl)) {
        errno = ENAMETOOLONG;
        // %.*s takes an int precision, hence the clamp.
        qrv_error("failed to open '%.*s' for writing: %m", (int)qrv_min(length, (size_t)INT_MAX),
                  config_str);
        return QRV_ERR_IO_ERROR;
    }

    memcpy(tmpl, config_str, length);
    tmpl[length] = '\0';
    /* The same for the expanded name: cut, it could lose the process id or
     * the time, and processes started together would share one file. */
    if (qrv_fill_filename_template(tmpl, filename, sizeof(filename)) - filename >=
        QRV_SYS_OUTPUT_NAME_MAX) {
        errno = ENAMETOOLONG;
        qrv_error("failed to open '%s' for writing: %m", tmpl);
        return QRV_ERR_IO_ERROR;
    }

    // Mode "w" empties an existing file of that name.
    stream = fopen(filename, "w");
    if (stream == nullptr) {
        qrv_error("failed to open '%s' for writing: %m", filename);
        return QRV_ERR_IO_ERROR;
    }

    *p_fstream    = stream;
    *p_need_close = 1;
    *p_next_token = config_str + length;
    return QRV_OK;
}

qrv_error_t qrv_sys_fcntl_modfl(int fd, int add, int remove) noexcept
{
    int old_flags, ret;

    old_flags = fcntl(fd, F_GETFL);
    if (old_flags < 0) {
        qrv_error("fcntl(fd=%d, F_GETFL) returned %d: %m", fd, old_flags);
        return QRV_ERR_IO_ERROR;
    }

    // Additions go first, so a flag in both add and remove ends up cleared.
    ret = fcntl(fd, F_SETFL, (old_flags | add) & ~remove);
    if (ret < 0) {
        qrv_error("fcntl(fd=%d, F_SETFL) returned %d: %m", fd, ret);
        return QRV_ERR_IO_ERROR;
    }
    return QRV_OK;
}

void qrv_empty_function(void) noexcept
{
}
