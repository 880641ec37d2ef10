/*
 * Call stacks and code addresses: the module that holds an address (from the
 * loaded modules' loadable segments), and its function, source file and line
 * read by libbfd from the module's file, with inlined callers. Without libbfd
 * only exported functions are named, through the dynamic linker.
 */
#include "qrv/util/debug/debug.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "qrv/util/sys/sys.h"

#if QRV_HAVE_DETAILED_BACKTRACE && !defined(QRV_BACKTRACE_NO_BFD)
#define QRV_BACKTRACE_BFD 1
#include <bfd.h>
#else
#define QRV_BACKTRACE_BFD 0
#endif

#define QRV_BACKTRACE_MAX        64
/* Modules kept open for resolving. */
#define QRV_BACKTRACE_MAX_FILES  32
/* An alternate signal stack smaller than this is too small to read debug
 * information on. */
#define QRV_BACKTRACE_MIN_STACK  (256 * 1024)

struct dl_address_search {
    unsigned long address;
    const char    *filename;   /* null when not found */
    unsigned long base;
};

struct backtrace_line {
    unsigned long address;
    char          *file;       /* owned, null when unknown */
    char          *function;   /* owned, null when unknown */
    unsigned      lineno;
};

/* The frames of the calling thread: code addresses, each a return address
 * (the call is just before it) unless the frame was interrupted by a
 * signal, whose address is the interrupted instruction itself. */
struct backtrace_capture {
    unsigned long addresses[QRV_BACKTRACE_MAX];
    bool          exact[QRV_BACKTRACE_MAX];
    int           count;
};

struct backtrace {
    struct backtrace_line lines[QRV_BACKTRACE_MAX];
    int                   size;
    int                   position;
};

namespace {

int qrv_dl_match_address(struct dl_phdr_info *info, size_t size, void *arg)
{
    dl_address_search *search = static_cast<dl_address_search *>(arg);
    unsigned long start;

    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD) {
            continue;
        }
        start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        if ((search->address >= start) &&
            (search->address < start + info->dlpi_phdr[i].p_memsz)) {
            search->filename = info->dlpi_name;
            search->base     = info->dlpi_addr;
            return 1;
        }
    }
    return 0;
}

/* A module without a name is the executable. */
bool qrv_dl_lookup_address(dl_address_search *search)
{
    search->filename = nullptr;
    search->base     = 0;
    dl_iterate_phdr(qrv_dl_match_address, search);
    if (search->filename == nullptr) {
        return false;
    }
    if (search->filename[0] == '\0') {
        search->filename = qrv_get_exe();
    }
    return true;
}

/* "ns::f(int) const" -> "ns::f": the printed line adds "()" itself. The
 * parameter list is the last parenthesised group ("(anonymous namespace)"
 * is part of the name). */
void qrv_backtrace_strip_parameters(char *name)
{
    char *close = strrchr(name, ')');
    int depth   = 0;

    if (close == nullptr) {
        return;
    }
    for (char *p = close; p >= name; --p) {
        if (*p == ')') {
            ++depth;
        } else if ((*p == '(') && (--depth == 0)) {
            if (p > name) {
                *p = '\0';
            }
            return;
        }
    }
}

/* C++ names read better demangled; the result is owned by the caller. */
char *qrv_backtrace_demangle(const char *name)
{
    char *demangled;
    int status;

    if (name == nullptr) {
        return nullptr;
    }
    demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if ((status == 0) && (demangled != nullptr)) {
        qrv_backtrace_strip_parameters(demangled);
        return demangled;
    }
    free(demangled);
    return strdup(name);
}

/*
 * libbfd keeps state per process and is not thread-safe: one thread at a
 * time resolves. A fault inside the resolution itself (the error handler
 * interrupting its own thread) must not wait for the lock it holds: the
 * second attempt goes without resolving.
 */
pthread_mutex_t qrv_backtrace_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pid_t> qrv_backtrace_owner{0};

bool qrv_backtrace_lock_acquire()
{
    pid_t self = qrv_get_tid();

    if (qrv_backtrace_owner.load(std::memory_order_acquire) == self) {
        return false;
    }
    pthread_mutex_lock(&qrv_backtrace_lock);
    qrv_backtrace_owner.store(self, std::memory_order_release);
    return true;
}

void qrv_backtrace_lock_release()
{
    qrv_backtrace_owner.store(0, std::memory_order_release);
    pthread_mutex_unlock(&qrv_backtrace_lock);
}

#if QRV_BACKTRACE_BFD

struct backtrace_file {
    dl_address_search dl;
    bfd               *abfd;
    asymbol           **syms;
};

struct backtrace_search {
    int                   count;
    backtrace_file        *file;
    unsigned long         backoff;
    struct backtrace_line *lines;
    int                   max_lines;
};

/* Opens the module's file; archives and files without symbols give nothing. */
bool qrv_backtrace_load_file(backtrace_file *file)
{
    char **matching;
    long size, count;

    file->syms = nullptr;
    file->abfd = bfd_openr(file->dl.filename, nullptr);
    if (file->abfd == nullptr) {
        return false;
    }
    if (bfd_check_format(file->abfd, bfd_archive)) {
        goto err_close;
    }
    if (!bfd_check_format_matches(file->abfd, bfd_object, &matching)) {
        goto err_close;
    }

    size  = bfd_get_symtab_upper_bound(file->abfd);
    count = 0;
    if (size > 0) {
        file->syms = static_cast<asymbol **>(malloc(size));
        if (file->syms == nullptr) {
            goto err_close;
        }
        count = bfd_canonicalize_symtab(file->abfd, file->syms);
    }
    if (count <= 0) {
        free(file->syms);
        file->syms = nullptr;
        size       = bfd_get_dynamic_symtab_upper_bound(file->abfd);
        if (size > 0) {
            file->syms = static_cast<asymbol **>(malloc(size));
            if (file->syms == nullptr) {
                goto err_close;
            }
            count = bfd_canonicalize_dynamic_symtab(file->abfd, file->syms);
        }
    }
    if (count <= 0) {
        goto err_free_syms;
    }
    return true;

err_free_syms:
    free(file->syms);
    file->syms = nullptr;
err_close:
    bfd_close(file->abfd);
    file->abfd = nullptr;
    return false;
}

void qrv_backtrace_unload_file(backtrace_file *file)
{
    free(file->syms);
    bfd_close(file->abfd);
}

void qrv_backtrace_add_line(backtrace_search *search, const char *filename,
                            const char *function, unsigned lineno)
{
    struct backtrace_line *line = &search->lines[search->count++];

    line->address  = search->file->dl.address;
    line->file     = ((filename == nullptr) || (filename[0] == '\0')) ? nullptr
                                                                      : strdup(filename);
    line->function = qrv_backtrace_demangle(function);
    line->lineno   = lineno;
}

/*
 * A return address points behind its call: the backoff (1) names the call's
 * own line. The inlined callers are read for that same position, so that the
 * chain matches the first line.
 */
void qrv_backtrace_find_address_in_section(bfd *abfd, asection *section, void *arg)
{
    backtrace_search *search = static_cast<backtrace_search *>(arg);
    unsigned long address, vma, offset;
    const char *filename, *function;
    unsigned lineno;

    if ((search->count > 0) || (search->max_lines <= 0) ||
        !(bfd_section_flags(section) & SEC_ALLOC)) {
        return;
    }

    address = search->file->dl.address - search->file->dl.base;
    vma     = bfd_section_vma(section);
    if ((address < vma) || (address >= vma + bfd_section_size(section))) {
        return;
    }

    offset = address - vma;
    offset = (offset >= search->backoff) ? (offset - search->backoff) : offset;
    if (!bfd_find_nearest_line(abfd, section, search->file->syms, offset, &filename, &function,
                               &lineno)) {
        return;
    }

    qrv_backtrace_add_line(search, filename, function, lineno);
    while ((search->count < search->max_lines) &&
           bfd_find_inliner_info(abfd, &filename, &function, &lineno)) {
        qrv_backtrace_add_line(search, filename, function, lineno);
    }
}

int qrv_backtrace_get_lines(backtrace_file *file, unsigned long backoff,
                            struct backtrace_line *lines, int max_lines)
{
    backtrace_search search = {0, file, backoff, lines, max_lines};

    bfd_map_over_sections(file->abfd, qrv_backtrace_find_address_in_section, &search);
    return search.count;
}

/*
 * Modules stay open once read, for the life of the process: libbfd parses a
 * module's debug information once per open file (and, in some versions,
 * does not give all of it back on close), so reopening per look-up would
 * cost time and memory on every callback name a log line prints. A module
 * that cannot be read is remembered too, so that it is not tried again.
 * Guarded by the backtrace lock.
 */
backtrace_file qrv_backtrace_files[QRV_BACKTRACE_MAX_FILES];
int qrv_backtrace_num_files;

backtrace_file *qrv_backtrace_get_file(const dl_address_search *dl)
{
    backtrace_file *file;
    int i;

    for (i = 0; i < qrv_backtrace_num_files; ++i) {
        file = &qrv_backtrace_files[i];
        if ((file->dl.base == dl->base) && !strcmp(file->dl.filename, dl->filename)) {
            file->dl.address = dl->address;
            return (file->abfd == nullptr) ? nullptr : file;
        }
    }

    if (qrv_backtrace_num_files == QRV_BACKTRACE_MAX_FILES) {
        /* many modules: the last slot serves them in turn */
        file = &qrv_backtrace_files[QRV_BACKTRACE_MAX_FILES - 1];
        if (file->abfd != nullptr) {
            qrv_backtrace_unload_file(file);
        }
        free(const_cast<char *>(file->dl.filename));
        --qrv_backtrace_num_files;
    }

    file = &qrv_backtrace_files[qrv_backtrace_num_files];
    file->dl = *dl;
    /* the executable's name lives in a buffer of the thread: keep a copy */
    file->dl.filename = strdup(dl->filename);
    if (file->dl.filename == nullptr) {
        return nullptr;
    }
    ++qrv_backtrace_num_files;
    if (!qrv_backtrace_load_file(file)) {
        file->abfd = nullptr;
        return nullptr;
    }
    return file;
}

void qrv_backtrace_resolve(struct backtrace *bckt, const backtrace_capture *capture)
{
    dl_address_search dl;
    backtrace_file *file;

    for (int i = 0; (i < capture->count) && (bckt->size < QRV_BACKTRACE_MAX); ++i) {
        dl.address = capture->addresses[i];
        if (!qrv_dl_lookup_address(&dl)) {
            continue;
        }
        file = qrv_backtrace_get_file(&dl);
        if (file != nullptr) {
            bckt->size += qrv_backtrace_get_lines(file, capture->exact[i] ? 0 : 1,
                                                  bckt->lines + bckt->size,
                                                  QRV_BACKTRACE_MAX - bckt->size);
        }
    }
}

#endif

/* Names of exported functions only, through the dynamic linker: little
 * stack and no file to read. */
void qrv_backtrace_resolve_exported(struct backtrace *bckt, const backtrace_capture *capture)
{
    struct backtrace_line *line;
    Dl_info info;

    for (int i = 0; (i < capture->count) && (bckt->size < QRV_BACKTRACE_MAX); ++i) {
        /* a return address behind a call that never returns may already
         * lie in the next function: look up the call itself */
        if (dladdr((void *)(capture->addresses[i] - (capture->exact[i] ? 0 : 1)), &info) == 0) {
            continue;
        }
        line           = &bckt->lines[bckt->size++];
        line->address  = capture->addresses[i];
        line->file     = (info.dli_fname == nullptr) ? nullptr : strdup(info.dli_fname);
        line->function = qrv_backtrace_demangle(info.dli_sname);
        line->lineno   = 0;
    }
}

#if !QRV_BACKTRACE_BFD
void qrv_backtrace_resolve(struct backtrace *bckt, const backtrace_capture *capture)
{
    qrv_backtrace_resolve_exported(bckt, capture);
}
#endif

/*
 * Reading debug information takes stack. A fatal error met on a small
 * alternate signal stack (an application's handler, a sanitizer's) must not
 * overflow it while reporting: there only exported functions are named.
 * The library's own alternate stack is large enough.
 */
bool qrv_backtrace_stack_is_large()
{
    stack_t current;

    return (sigaltstack(nullptr, &current) != 0) || !(current.ss_flags & SS_ONSTACK) ||
           (current.ss_size >= QRV_BACKTRACE_MIN_STACK);
}

/* Unresolved lines, when resolving is not possible right now. */
void qrv_backtrace_fill_addresses(struct backtrace *bckt, const backtrace_capture *capture)
{
    for (int i = 0; i < capture->count; ++i) {
        bckt->lines[bckt->size].address  = capture->addresses[i];
        bckt->lines[bckt->size].file     = nullptr;
        bckt->lines[bckt->size].function = nullptr;
        bckt->lines[bckt->size].lineno   = 0;
        ++bckt->size;
    }
}

/* The unwinder knows which frames were interrupted by a signal: their
 * address needs no step back to reach its own line. */
_Unwind_Reason_Code qrv_backtrace_unwind_frame(struct _Unwind_Context *context, void *arg)
{
    backtrace_capture *capture = static_cast<backtrace_capture *>(arg);
    int ip_before_insn         = 0;
    unsigned long ip           = _Unwind_GetIPInfo(context, &ip_before_insn);

    if (ip != 0) {
        capture->addresses[capture->count] = ip;
        capture->exact[capture->count]     = ip_before_insn;
        ++capture->count;
    }
    return (capture->count < QRV_BACKTRACE_MAX) ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void qrv_debug_copy_text(char *dest, size_t max, const char *text)
{
    snprintf(dest, max, "%s", (text == nullptr) ? "???" : text);
}

} // namespace

backtrace_h backtrace_create(void) noexcept
{
    backtrace_capture capture;
    struct backtrace *bckt;

    bckt = static_cast<struct backtrace *>(malloc(sizeof(*bckt)));
    if (bckt == nullptr) {
        return nullptr;
    }

    capture.count = 0;
    _Unwind_Backtrace(qrv_backtrace_unwind_frame, &capture);
    bckt->size     = 0;
    bckt->position = 0;
    if (!qrv_backtrace_stack_is_large()) {
        qrv_backtrace_resolve_exported(bckt, &capture);
    } else if (qrv_backtrace_lock_acquire()) {
        qrv_backtrace_resolve(bckt, &capture);
        qrv_backtrace_lock_release();
    } else {
        qrv_backtrace_fill_addresses(bckt, &capture);
    }
    return bckt;
}

int backtrace_next(backtrace_h bckt, unsigned long *address, char const **file,
                   char const **function, unsigned *lineno) noexcept
{
    const struct backtrace_line *line;

    if (bckt->position >= bckt->size) {
        return 0;
    }
    line      = &bckt->lines[bckt->position++];
    *address  = line->address;
    *file     = line->file;
    *function = line->function;
    *lineno   = line->lineno;
    return 1;
}

void backtrace_destroy(backtrace_h bckt) noexcept
{
    for (int i = 0; i < bckt->size; ++i) {
        free(bckt->lines[i].file);
        free(bckt->lines[i].function);
    }
    free(bckt);
}

void qrv_debug_print_backtrace(FILE *stream, int strip) noexcept
{
    const char *file, *function;
    unsigned long address;
    backtrace_h bckt;
    unsigned lineno;

    fprintf(stream, "==== backtrace ====\n");
    bckt = backtrace_create();
    if (bckt != nullptr) {
        for (int i = 0; backtrace_next(bckt, &address, &file, &function, &lineno); ++i) {
            if (i >= strip) {
                fprintf(stream, "%2d 0x%016lx %s()  %s:%u\n", i, address,
                        (function != nullptr) ? function : "??",
                        (file != nullptr) ? file : "??", lineno);
            }
        }
        backtrace_destroy(bckt);
    }
    fprintf(stream, "===================\n");
    fflush(stream);
}

void qrv_debug_get_line_info(const char *filename, unsigned long base, unsigned long address,
                             qrv_debug_address_info_t *info) noexcept
{
    struct backtrace_line line = {};
    int found                  = 0;

    if (qrv_backtrace_lock_acquire()) {
#if QRV_BACKTRACE_BFD
        dl_address_search dl = {address, filename, base};
        backtrace_file *file = qrv_backtrace_get_file(&dl);

        if (file != nullptr) {
            found = qrv_backtrace_get_lines(file, 0, &line, 1);
        }
#else
        Dl_info dlinfo;

        if ((dladdr((void *)address, &dlinfo) != 0) && (dlinfo.dli_sname != nullptr)) {
            line.function = qrv_backtrace_demangle(dlinfo.dli_sname);
            found         = 1;
        }
#endif
        qrv_backtrace_lock_release();
    }

    if (!found) {
        info->function[0]    = '\0';
        info->source_file[0] = '\0';
        info->line_number    = 0;
        return;
    }
    qrv_debug_copy_text(info->function, sizeof(info->function), line.function);
    qrv_debug_copy_text(info->source_file, sizeof(info->source_file), line.file);
    info->line_number = line.lineno;
    free(line.function);
    free(line.file);
}

qrv_error_t qrv_debug_lookup_address(void *address, qrv_debug_address_info_t *info) noexcept
{
    dl_address_search dl;

    memset(info, 0, sizeof(*info));
    dl.address = (unsigned long)address;
    if (!qrv_dl_lookup_address(&dl)) {
        return QRV_ERR_NO_ELEM;
    }

    qrv_expand_path(dl.filename, info->file.path, sizeof(info->file.path));
    info->file.base = dl.base;
    qrv_debug_get_line_info(dl.filename, dl.base, dl.address, info);
    return QRV_OK;
}

const char *qrv_debug_get_symbol_name(void *address, char *buf, size_t max) noexcept
{
    qrv_debug_address_info_t info;
    Dl_info dlinfo;

    if ((qrv_debug_lookup_address(address, &info) == QRV_OK) && (info.function[0] != '\0')) {
        snprintf(buf, max, "%s", info.function);
    } else if ((dladdr(address, &dlinfo) != 0) && (dlinfo.dli_sname != nullptr)) {
        snprintf(buf, max, "%s", dlinfo.dli_sname);
    } else {
        snprintf(buf, max, "%s", "???");
    }
    return buf;
}

/* The module that holds this very function. */
static bool qrv_debug_lib_search(dl_address_search *dl)
{
    dl->address = (unsigned long)(void *)qrv_debug_lib_search;
    return qrv_dl_lookup_address(dl);
}

const char *qrv_debug_get_lib_path(void) noexcept
{
    static char lib_path[QRV_DEBUG_LIB_PATH_MAX];
    static std::atomic<bool> lib_path_set{false};
    dl_address_search dl;

    if (!lib_path_set.load(std::memory_order_acquire)) {
        lib_path[0] = '\0';
        if (qrv_debug_lib_search(&dl)) {
            qrv_expand_path(dl.filename, lib_path, sizeof(lib_path));
        }
        lib_path_set.store(true, std::memory_order_release);
    }
    return lib_path;
}

unsigned long qrv_debug_get_lib_base_addr(void) noexcept
{
    dl_address_search dl;

    return qrv_debug_lib_search(&dl) ? dl.base : 0;
}

void qrv_debug_backtrace_init(void) noexcept
{
    backtrace_capture capture;

#if QRV_BACKTRACE_BFD
    bfd_init();
#endif
    /* The first capture sets up the unwinder's tables (allocations): have
     * it done here rather than in a signal handler. */
    capture.count = 0;
    _Unwind_Backtrace(qrv_backtrace_unwind_frame, &capture);
}
