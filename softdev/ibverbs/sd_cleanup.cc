/*
 * What the processes of a fabric leave in /dev/shm: the fabric object, its
 * sysfs stand-in ("<fabric>.sysfs") and the rings between pairs of processes
 * ("<fabric>.r<src>g<gen>-<dst>g<gen>"). A departing process removes the
 * rings into it, the last one everything; a dead process's share goes when
 * another one finds it dead; and the first attach of a process sweeps the
 * fabrics whose processes are all dead (test fabrics are never used again).
 */
#include "sd.h"
#include "sd_fabric.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const char sd_shm_dir[] = "/dev/shm";

/* Parses a ring name of fabric; false when name is not one. */
static bool sd_ring_parse(const char *name, const char *fabric, int *src, uint32_t *sgen, int *dst,
                          uint32_t *dgen)
{
    size_t n = strlen(fabric);
    if (strncmp(name, fabric, n) != 0 || strncmp(name + n, ".r", 2) != 0) {
        return false;
    }
    int used = -1;
    if (sscanf(name + n + 2, "%dg%u-%dg%u%n", src, sgen, dst, dgen, &used) != 4) {
        return false;
    }
    return used >= 0 && name[n + 2 + used] == '\0';
}

/*
 * Unlinks the rings of fabric into (dst_side) or out of the process that had
 * slot at generation gen; every ring of the fabric when slot is negative.
 */
void sd_shm_remove_rings(const char *fabric, int slot, uint32_t gen, bool dst_side)
{
    DIR *d = opendir(sd_shm_dir);
    if (d == nullptr) {
        return;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        int src, dst;
        uint32_t sgen, dgen;
        if (!sd_ring_parse(e->d_name, fabric, &src, &sgen, &dst, &dgen)) {
            continue;
        }
        bool match = slot < 0 ||
                     (dst_side ? (dst == slot && dgen == gen) : (src == slot && sgen == gen));
        if (match && unlinkat(dirfd(d), e->d_name, 0) == 0) {
            sd_debug("removed ring %s", e->d_name);
        }
    }
    closedir(d);
}

static int sd_rm_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

/* Everything of fabric in /dev/shm: rings, the sysfs stand-in, the object. */
void sd_shm_remove_fabric(const char *fabric)
{
    char path[NAME_MAX + 32];
    sd_shm_remove_rings(fabric, -1, 0, true);
    snprintf(path, sizeof(path), "%s/%s.sysfs", sd_shm_dir, fabric);
    nftw(path, sd_rm_entry, 8, FTW_DEPTH | FTW_PHYS);
    snprintf(path, sizeof(path), "/%s", fabric);
    shm_unlink(path);
}

/* Does any process still hold a place in this fabric? */
static bool sd_fabric_has_life(sd_fabric *fab)
{
    for (int s = 0; s < SD_MAX_PROCS; ++s) {
        sd_fab_proc *p = &fab->procs[s];
        uint32_t st    = p->state.load(std::memory_order_acquire);
        if (st != SD_PROC_FREE && sd_fab_proc_alive(p, st)) {
            return true;
        }
    }
    return false;
}

/* Removes the fabric object at name (a /dev/shm entry) if all of it is dead. */
static void sd_sweep_one(const char *name)
{
    char path[NAME_MAX + 2];
    snprintf(path, sizeof(path), "/%s", name);
    int fd = shm_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    struct stat st;
    /* A process attaching or leaving holds the lock: it is not dead. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0 ||
        (size_t)st.st_size != sizeof(sd_fabric)) {
        close(fd);
        return;
    }
    void *m = mmap(nullptr, sizeof(sd_fabric), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
        sd_fabric *fab = (sd_fabric *)m;
        if (fab->magic == SD_FABRIC_MAGIC && fab->version == SD_FABRIC_VERSION &&
            fab->size == sizeof(sd_fabric) && !sd_fabric_has_life(fab)) {
            sd_debug("fabric '%s' has no live process; removed", name);
            sd_shm_remove_fabric(name);
        }
        munmap(m, sizeof(sd_fabric));
    }
    flock(fd, LOCK_UN);
    close(fd);
}

/* At a process's first attach: the fabrics whose processes are all dead. */
void sd_shm_sweep()
{
    DIR *d = opendir(sd_shm_dir);
    if (d == nullptr) {
        return;
    }
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        struct stat st;
        if (e->d_name[0] == '.' || strcmp(e->d_name, sd_cfg.fabric) == 0 ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            (size_t)st.st_size != sizeof(sd_fabric)) {
            continue;
        }
        sd_sweep_one(e->d_name);
    }
    closedir(d);
}
