/*
 * Operating-system services: names and identity of the host and process,
 * CPU facts, page sizes, System V shared memory, memory protection, unique
 * ids, file-name templates, output streams and file reading.
 *
 * Values that cannot change while the process runs are cached on first use
 * and never refreshed; the caches are filled without locks (two threads that
 * race compute and store the same value).
 */
#ifndef QRV_UTIL_SYS_SYS_H_
#define QRV_UTIL_SYS_SYS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

typedef enum qrv_cpu_model {
    QRV_CPU_MODEL_UNKNOWN           = 0,
    QRV_CPU_MODEL_INTEL_HASWELL     = 1,
    QRV_CPU_MODEL_INTEL_IVYBRIDGE   = 2,
    QRV_CPU_MODEL_INTEL_SANDYBRIDGE = 3,
    QRV_CPU_MODEL_INTEL_NEHALEM     = 4,
    QRV_CPU_MODEL_INTEL_WESTMERE    = 5,
    QRV_CPU_MODEL_LAST              = 6
} qrv_cpu_model_t;

/* Protection bits reported by qrv_get_mem_prot(). */
enum {
    QRV_MEM_PROT_READ  = 1,
    QRV_MEM_PROT_WRITE = 2,
    QRV_MEM_PROT_EXEC  = 4
};

/* Names and identity */
/* The part of path behind its last '/'. */
const char *qrv_sys_basename(const char *path) QRV_NOEXCEPT;
const char *qrv_get_host_name(void) QRV_NOEXCEPT;
const char *qrv_get_user_name(void) QRV_NOEXCEPT;
const char *qrv_get_exe(void) QRV_NOEXCEPT;
const char *qrv_get_process_cmdline(void) QRV_NOEXCEPT;
void qrv_expand_path(const char *path, char *fullpath, size_t max) QRV_NOEXCEPT;
uint64_t qrv_get_mac_address(void) QRV_NOEXCEPT;
uint64_t qrv_machine_guid(void) QRV_NOEXCEPT;
uint64_t qrv_generate_uuid(uint64_t seed) QRV_NOEXCEPT;
uint64_t qrv_string_to_id(const char *str) QRV_NOEXCEPT;

/* Sum of the short host name taken 8 bytes at a time, each word multiplied
 * by the next large prime starting at prime_index. */
uint64_t qrv_host_name_sum(const char *host_name, unsigned prime_index) QRV_NOEXCEPT;

/* CPU */
double qrv_get_cpu_clock_freq(void) QRV_NOEXCEPT;
QRV_API double qrv_get_cpu_clocks_per_sec(void) QRV_NOEXCEPT;
/* Time-stamp-counter ticks per second measured against CLOCK_MONOTONIC. */
double qrv_calibrate_cpu_clocks_per_sec(void) QRV_NOEXCEPT;
qrv_cpu_model_t qrv_get_cpu_model(void) QRV_NOEXCEPT;
/* Model of the cpuid leaf-1 signature in eax. */
qrv_cpu_model_t qrv_cpu_model_from_signature(uint32_t eax) QRV_NOEXCEPT;
void qrv_cpuid(unsigned level, unsigned *eax, unsigned *ebx, unsigned *ecx,
               unsigned *edx) QRV_NOEXCEPT;
int qrv_get_first_cpu(void) QRV_NOEXCEPT;
pid_t qrv_get_tid(void) QRV_NOEXCEPT;
int qrv_sys_futex(volatile void *addr1, int op, int val1, struct timespec *timeout,
                  void *uaddr2, int val3) QRV_NOEXCEPT;

/* Memory */
size_t qrv_get_page_size(void) QRV_NOEXCEPT;
size_t qrv_get_huge_page_size(void) QRV_NOEXCEPT;
qrv_error_t qrv_sysv_alloc(size_t *size, void **address_p, int flags,
                           int *shmid) QRV_NOEXCEPT;
void qrv_sysv_free(void *address) QRV_NOEXCEPT;
unsigned qrv_get_mem_prot(void *from, void *to) QRV_NOEXCEPT;
/* The scan behind qrv_get_mem_prot(), over any file in the maps format. */
unsigned qrv_get_mem_prot_from_maps(int fd, const char *name, uintptr_t from,
                                    uintptr_t to) QRV_NOEXCEPT;

/* Nonzero when the process runs under valgrind. */
int qrv_is_running_on_valgrind(void) QRV_NOEXCEPT;

/* Files and streams */
ssize_t qrv_read_file(char *buffer, size_t max, int silent, const char *filename_fmt,
                      ...) QRV_NOEXCEPT __attribute__((format(printf, 4, 5)));
uint32_t qrv_file_checksum(const char *filename) QRV_NOEXCEPT;
QRV_API char *qrv_fill_filename_template(const char *tmpl, char *buf,
                                         size_t max) QRV_NOEXCEPT;
qrv_error_t qrv_open_output_stream(const char *config_str, FILE **p_fstream,
                                   int *p_need_close,
                                   const char **p_next_token) QRV_NOEXCEPT;
qrv_error_t qrv_sys_fcntl_modfl(int fd, int add, int remove) QRV_NOEXCEPT;

/* Does nothing: the callback of operation-table slots with nothing to do. */
void qrv_empty_function(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

#endif
