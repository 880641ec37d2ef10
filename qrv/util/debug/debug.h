/*
 * Fatal-error handling, signal handling and call stacks.
 *
 * The error signals (ERROR_SIGNALS) and the fatal path run the configured
 * handling (HANDLE_ERRORS): print the call stack, freeze for a debugger, or
 * start a debugger on the process. Call stacks name function, source file
 * and line (with inlined callers) through libbfd where the build has it, and
 * the exported function only where it does not.
 */
#ifndef QRV_UTIL_DEBUG_DEBUG_H_
#define QRV_UTIL_DEBUG_DEBUG_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <qrv/api/qrv_def.h>
#include "qrv/core/global_opts.h"
#include "qrv_build_config.h"

QRV_BEGIN_C_DECLS

#define QRV_DEBUG_PATH_MAX      512
#define QRV_DEBUG_FUNCTION_MAX  128
#define QRV_DEBUG_LIB_PATH_MAX  256

/* Where a code address lies: module, function, source file and line. */
typedef struct qrv_debug_address_info {
    struct {
        char     path[QRV_DEBUG_PATH_MAX];   /* the module's file, absolute */
        uint64_t base;                       /* its load address */
    } file;
    char     function[QRV_DEBUG_FUNCTION_MAX];
    char     source_file[QRV_DEBUG_PATH_MAX];
    uint32_t line_number;
} qrv_debug_address_info_t;

/* A captured and resolved call stack of the calling thread. */
typedef struct backtrace *backtrace_h;

void qrv_debug_init(void) QRV_NOEXCEPT;
/* Gives the error and debug signals back the actions they had before
 * qrv_debug_init (unless something else replaced the library's handler
 * since); safe in a signal handler. */
void qrv_debug_cleanup(void) QRV_NOEXCEPT;

/* Runs the configured error handling (call stack, freeze, debugger). */
void qrv_handle_error(const char *message) QRV_NOEXCEPT;

/* "==== backtrace ====", one line per resolved frame from index `strip`,
 * then "===================". */
void qrv_debug_print_backtrace(FILE *stream, int strip) QRV_NOEXCEPT;

backtrace_h backtrace_create(void) QRV_NOEXCEPT;
/* 1 and the next line while lines remain, else 0. file and function may be
 * null when unknown; they stay owned by the call stack. */
int backtrace_next(backtrace_h bckt, unsigned long *address, char const **file,
                   char const **function, unsigned *lineno) QRV_NOEXCEPT;
void backtrace_destroy(backtrace_h bckt) QRV_NOEXCEPT;

/* QRV_ERR_NO_ELEM when no loaded module holds the address. */
qrv_error_t qrv_debug_lookup_address(void *address, qrv_debug_address_info_t *info) QRV_NOEXCEPT;

/* Function, source file ("???" each when unknown) and line of one address
 * in a module loaded at base; both texts empty and line 0 when the module
 * cannot be read or has no line for it. */
void qrv_debug_get_line_info(const char *filename, unsigned long base, unsigned long address,
                             qrv_debug_address_info_t *info) QRV_NOEXCEPT;

/* Name of the function at address, or "???"; written into buf (max bytes). */
const char *qrv_debug_get_symbol_name(void *address, char *buf, size_t max) QRV_NOEXCEPT;

/* The library's own file (absolute, empty when not found) and load address. */
const char *qrv_debug_get_lib_path(void) QRV_NOEXCEPT;
unsigned long qrv_debug_get_lib_base_addr(void) QRV_NOEXCEPT;

/* Prepares call-stack capture and resolution (called by qrv_debug_init). */
void qrv_debug_backtrace_init(void) QRV_NOEXCEPT;

/* Reads the time-stamp counter PERF_STALL_LOOPS times. */
void __qrv_perf_stall_inner(void) QRV_NOEXCEPT;

QRV_END_C_DECLS

/* A fixed cost per packet on receive paths, so that profiles can be
 * normalised to the packet rate; compiled out of release. */
static inline void qrv_perf_stall(void)
{
#if QRV_ENABLE_PERF_STALL
    if (qrv_global_opts.perf_stall_loops != 0) {
        __qrv_perf_stall_inner();
    }
#endif
}

#endif
