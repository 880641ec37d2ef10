// Value types of the option tables: how each kind of option value is read
// from text, printed, copied and released.
//
// Every reader parses the whole of its input into the destination and
// reports failure without touching anything the caller owns; texts come from
// the environment, so numbers are range-checked and no fixed buffer is
// written past its end. Writers return 0 when the text does not fit, rather
// than handing back a cut value.
#include "qrv/util/sys/config_parser.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/compiler.h"

// Converts option values between text and typed storage through function families that share one
// signature per role: a reader from text into a destination, a writer into a caller's buffer, a
// clone, a release and a help text. The public functions all take an opaque arg, which is a name
// list, an element descriptor or a sub-table depending on the kind. Strings, port-spec device
// names and array buffers are heap copies owned by the destination, so clone copies them deeply
// and release frees them and clears the pointer; plain numbers are copied by value. Arrays call
// their element parser's read, write, clone and release for each item, and a table hands each
// name=value pair back to the option parser's set-value path. The signal name list is the lookup
// table for the signal reader and writer, and a name's index is its number.
const char *qrv_signal_names[] = {
    "SIGNAL0", "HUP",  "INT",    "QUIT", "ILL",  "TRAP", "ABRT", "BUS",
    "FPE",     "KILL", "USR1",   "SEGV", "USR2", "PIPE", "ALRM", "TERM",
    "STKFLT",  "CHLD", "CONT",   "STOP", "TSTP", "TTIN", "TTOU", "URG",
    "XCPU",    "XFSZ", "VTALRM", "PROF", "WINCH", "IO",  "PWR",  "SYS",
    nullptr};

/* Named signals; numbers above them up to the last real-time signal are valid. */
static constexpr size_t QRV_CONFIG_NAMED_SIGNALS = QRV_STATIC_ARRAY_SIZE(qrv_signal_names) - 1;
// The signal reader refuses any all-digit text above this; names are looked up in qrv_signal_names
// instead.
#define QRV_CONFIG_MAX_SIGNO 64

static char *qrv_config_strdup(const char *str) noexcept
{
    // The length counts the terminator, so memcpy copies it too and the copy is a complete C
    // string.
    size_t len = strlen(str) + 1;
    char *copy = static_cast<char *>(qrv_malloc(len, "config_str"));

    if (copy != nullptr) {
        memcpy(copy, str, len);
    }
    return copy;
}

/* snprintf that reports whether the whole text fit. */
static int qrv_config_snprintf(char *buf, size_t max, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
static int qrv_config_snprintf(char *buf, size_t max, const char *fmt, ...) noexcept
{
    va_list ap;
    int n;

    va_start(ap, fmt);
    n = vsnprintf(buf, max, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs, not counting the terminator, or a
    // negative value on error. With max 4, "1234" gives n of 4, which is not below 4, so the call
    // reports 0 even though buf holds the cut "123".
    return (n >= 0) && (static_cast<size_t>(n) < max);
}

/*
 * Reads a decimal or (with base 0) prefixed integer at the start of buf into
 * a 64-bit magnitude and sign. endp receives the first unread character.
 * Fails on no digits or overflow of 64 bits.
 */
static int qrv_config_parse_integer(const char *buf, int base, int *negative,
                                    unsigned long long *magnitude, const char **endp) noexcept
{
    const char *p = buf;
    char *end;

    while ((*p == ' ') || (*p == '\t')) {
        ++p;
    }
    *negative = 0;
    if ((*p == '-') || (*p == '+')) {
        *negative = (*p == '-');
        ++p;
    }
    /* strtoull would accept a second sign or leading blanks here */
    if ((*p < '0') || (*p > '9')) {
        return 0;
    }
    // errno is cleared first because strtoull only sets it on failure; ERANGE then marks a
    // magnitude beyond 64 bits.
    errno = 0;
    *magnitude = strtoull(p, &end, base);
    // With base 10, "0x10" stops after the 0 and still succeeds with endp at the x; each caller
    // decides whether that tail is allowed.
    if ((errno != 0) || (end == p)) {
        return 0;
    }
    *endp = end;
    return 1;
}

/* Whether only blanks are left of a text: a number followed by anything else
 * ("0x1000" read as decimal, "12abc") is refused, not read in part. */
static int qrv_config_at_end(const char *p) noexcept
{
    while ((*p == ' ') || (*p == '\t')) {
        ++p;
    }
    return *p == '\0';
}

/* string */

int qrv_config_sscanf_string(const char *buf, void *dest, const void *arg) noexcept
{
    // The destination receives a new copy, so the caller may free or reuse buf afterwards.
    char *copy = qrv_config_strdup(buf);

    if (copy == nullptr) {
        return 0;
    }
    *static_cast<char **>(dest) = copy;
    return 1;
}

int qrv_config_sprintf_string(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    const char *str = *static_cast<char *const *>(src);
    // A null string prints as empty text, so an unset option still gives a successful write.
    return qrv_config_snprintf(buf, max, "%s", (str == nullptr) ? "" : str);
}

qrv_error_t qrv_config_clone_string(const void *src, void *dest, const void *arg) noexcept
{
    const char *str = *static_cast<char *const *>(src);
    char *copy = nullptr;

    // A null source stays null in the copy instead of becoming an empty string, so the unset state
    // survives the clone.
    if (str != nullptr) {
        copy = qrv_config_strdup(str);
        if (copy == nullptr) {
            return QRV_ERR_NO_MEMORY;
        }
    }
    *static_cast<char **>(dest) = copy;
    return QRV_OK;
}

void qrv_config_release_string(void *ptr, const void *arg) noexcept
{
    char **str = static_cast<char **>(ptr);

    // Clearing the pointer leaves the field unset, which the writer prints as empty and clone
    // copies as null.
    qrv_free(*str);
    *str = nullptr;
}

/* int, uint, ulong, double */

/*
 * Reads an integer like scanf's "%i" (base 0) or "%u"/"%lu" (base 10), a
 * negative number wrapping as with those, but the number must be the whole
 * text (blanks around it aside). Values outside [-max_negative,
 * max_positive] fail instead of being cut to the destination's width. *bits
 * receives the value in two's complement.
 */
static int qrv_config_read_integer(const char *buf, int base, unsigned long long max_negative,
                                   unsigned long long max_positive,
                                   unsigned long long *bits) noexcept
{
    unsigned long long magnitude;
    const char *end;
    int negative;

    if (!qrv_config_parse_integer(buf, base, &negative, &magnitude, &end) ||
        !qrv_config_at_end(end)) {
        return 0;
    }
    // The limit depends on the sign. With a 32-bit int, "-2147483648" has magnitude INT_MAX+1 and
    // passes, while "2147483648" exceeds INT_MAX and fails.
    if (magnitude > (negative ? max_negative : max_positive)) {
        return 0;
    }
    *bits = negative ? (0ull - magnitude) : magnitude;
    return 1;
}

// With base 0, "0x1f" reads as 31, "012" as octal 10, and "12abc" fails the whole-text check.
int qrv_config_sscanf_int(const char *buf, void *dest, const void *arg) noexcept
{
    unsigned long long bits;

    /* 0x and 0 prefixes as with "%i" */
    if (!qrv_config_read_integer(buf, 0, static_cast<unsigned long long>(INT_MAX) + 1, INT_MAX,
                                 &bits)) {
        return 0;
    }
    *static_cast<int *>(dest) = static_cast<int>(bits);
    return 1;
}

// Prints plain decimal, which the base-0 reader reads back exactly.
int qrv_config_sprintf_int(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    return qrv_config_snprintf(buf, max, "%i", *static_cast<const int *>(src));
}

qrv_error_t qrv_config_clone_int(const void *src, void *dest, const void *arg) noexcept
{
    *static_cast<int *>(dest) = *static_cast<const int *>(src);
    return QRV_OK;
}

// Reads decimal only, so "010" is ten here, unlike the int reader.
int qrv_config_sscanf_uint(const char *buf, void *dest, const void *arg) noexcept
{
    unsigned long long bits;

    /* "-1" keeps its "%u" meaning of all bits set; beyond 32 bits fails */
    if (!qrv_config_read_integer(buf, 10, static_cast<unsigned long long>(INT_MAX) + 1,
                                 UINT_MAX, &bits)) {
        return 0;
    }
    *static_cast<unsigned *>(dest) = static_cast<unsigned>(bits);
    return 1;
}

int qrv_config_sprintf_uint(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    return qrv_config_snprintf(buf, max, "%u", *static_cast<const unsigned *>(src));
}

qrv_error_t qrv_config_clone_uint(const void *src, void *dest, const void *arg) noexcept
{
    *static_cast<unsigned *>(dest) = *static_cast<const unsigned *>(src);
    return QRV_OK;
}

int qrv_config_sscanf_ulong(const char *buf, void *dest, const void *arg) noexcept
{
    unsigned long long bits;

    // Both bounds are 64-bit: negatives down to -(LLONG_MAX+1) wrap as "%lu" would, anything up to
    // ULLONG_MAX is accepted, and the bits are then stored through a cast to unsigned long.
    if (!qrv_config_read_integer(buf, 10, static_cast<unsigned long long>(LLONG_MAX) + 1,
                                 ULLONG_MAX, &bits)) {
        return 0;
    }
    *static_cast<unsigned long *>(dest) = static_cast<unsigned long>(bits);
    return 1;
}

int qrv_config_sprintf_ulong(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    return qrv_config_snprintf(buf, max, "%lu", *static_cast<const unsigned long *>(src));
}

qrv_error_t qrv_config_clone_ulong(const void *src, void *dest, const void *arg) noexcept
{
    *static_cast<unsigned long *>(dest) = *static_cast<const unsigned long *>(src);
    return QRV_OK;
}

/* Reads a floating point number; NaN is refused, trailing text left to the caller. */
static int qrv_config_parse_double(const char *buf, double *value, const char **endp) noexcept
{
    char *end;

    errno = 0;
    *value = strtod(buf, &end);
    // strtod skips leading blanks itself. An overflow returns ±HUGE_VAL with ERANGE and is
    // refused, while an underflow that comes back as 0.0 is kept as zero; a spelled-out infinity
    // is not NaN and passes.
    if ((end == buf) || isnan(*value) || (errno == ERANGE && *value != 0.0)) {
        return 0;
    }
    *endp = end;
    return 1;
}

int qrv_config_sscanf_double(const char *buf, void *dest, const void *arg) noexcept
{
    const char *end;
    double value;

    // Unlike the time reader, no unit may follow the number, so "1.5s" fails here.
    if (!qrv_config_parse_double(buf, &value, &end) || !qrv_config_at_end(end)) {
        return 0;
    }
    *static_cast<double *>(dest) = value;
    return 1;
}

int qrv_config_sprintf_double(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    // Three decimals, so the printed value is rounded: 2.71828 prints as 2.718 and reads back as
    // that.
    return qrv_config_snprintf(buf, max, "%.3f", *static_cast<const double *>(src));
}

qrv_error_t qrv_config_clone_double(const void *src, void *dest, const void *arg) noexcept
{
    *static_cast<double *>(dest) = *static_cast<const double *>(src);
    return QRV_OK;
}

/* bool, ternary */

int qrv_config_sscanf_bool(const char *buf, void *dest, const void *arg) noexcept
{
    // Matching is exact on the whole text with no trimming: "Yes" and "YES" pass, while " yes",
    // "true" and "2" fail. The result is stored as an int 0 or 1.
    if (!strcasecmp(buf, "y") || !strcasecmp(buf, "yes") || !strcmp(buf, "1")) {
        *static_cast<int *>(dest) = 1;
        return 1;
    } else if (!strcasecmp(buf, "n") || !strcasecmp(buf, "no") || !strcmp(buf, "0")) {
        *static_cast<int *>(dest) = 0;
        return 1;
    }
    return 0;
}

int qrv_config_sprintf_bool(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    // Any nonzero int prints as 'y', so a stored 2 that is written and read back becomes 1.
    return qrv_config_snprintf(buf, max, "%c", *static_cast<const int *>(src) ? 'y' : 'n');
}

int qrv_config_sscanf_ternary(const char *buf, void *dest, const void *arg) noexcept
{
    // QRV_TRY is checked before the boolean words, so the destination ends up holding QRV_TRY, 1
    // or 0.
    if (!strcasecmp(buf, "try") || !strcasecmp(buf, "maybe")) {
        *static_cast<int *>(dest) = QRV_TRY;
        return 1;
    }
    return qrv_config_sscanf_bool(buf, dest, arg);
}

int qrv_config_sprintf_ternary(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    if (*static_cast<const int *>(src) == QRV_TRY) {
        // Only "try" is printed for QRV_TRY, and the reader accepts it, so a written ternary reads
        // back unchanged.
        return qrv_config_snprintf(buf, max, "try");
    }
    return qrv_config_sprintf_bool(buf, max, src, arg);
}

/* enum, bitmap, bitmask: values over a null-terminated name array */

static unsigned qrv_config_names_count(const void *arg) noexcept
{
    const char *const *names = static_cast<const char *const *>(arg);
    unsigned count = 0;

    // Counts entries up to the null terminator, so arg must be such a list for every enum and
    // bitmap function.
    while (names[count] != nullptr) {
        ++count;
    }
    return count;
}

/* Index of the name of length len at text (case-insensitive), or -1. */
static int qrv_config_find_name(const char *const *names, const char *text, size_t len) noexcept
{
    for (int i = 0; names[i] != nullptr; ++i) {
        // Comparing lengths first keeps a prefix from matching: text "HU" with len 2 does not
        // match "HUP". The text need not end at len, which lets the bitmap reader match a name
        // inside a comma list.
        if ((strlen(names[i]) == len) && !strncasecmp(names[i], text, len)) {
            return i;
        }
    }
    return -1;
}

int qrv_config_sscanf_enum(const char *buf, void *dest, const void *arg) noexcept
{
    // The whole text is the name, and its index in the list becomes the stored unsigned value, so
    // list order fixes the numbers.
    int i = qrv_config_find_name(static_cast<const char *const *>(arg), buf, strlen(buf));

    if (i < 0) {
        return 0;
    }
    *static_cast<unsigned *>(dest) = static_cast<unsigned>(i);
    return 1;
}

int qrv_config_sprintf_enum(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    const char *const *names = static_cast<const char *const *>(arg);
    unsigned value = *static_cast<const unsigned *>(src);

    // A stored value past the last name has no text and is reported as a failed write.
    if (value >= qrv_config_names_count(arg)) {
        return 0;
    }
    return qrv_config_snprintf(buf, max, "%s", names[value]);
}

/* Appends text at *pos of buf; 0 when it does not fit. */
static int qrv_config_append(char *buf, size_t max, size_t *pos, const char *text) noexcept
{
    size_t len = strlen(text);

    // Checking pos against max first keeps max - *pos from wrapping. The text and its terminator
    // must both fit: with max 8 and pos 5, "abc" needs 4 bytes but only 3 remain, so it is refused
    // and buf is left as it was.
    if ((*pos >= max) || (len >= max - *pos)) {
        return 0;
    }
    memcpy(buf + *pos, text, len + 1);
    *pos += len;
    return 1;
}

void qrv_config_help_enum(char *buf, size_t max, const void *arg) noexcept
{
    const char *const *names = static_cast<const char *const *>(arg);
    size_t pos = 0;

    if (max == 0) {
        return;
    }
    // The buffer is emptied first, so an early stop still leaves a terminated string. Names
    // {"a","b"} give "[a|b]".
    buf[0] = '\0';
    /* help text only: cut silently at the end of the buffer */
    if (!qrv_config_append(buf, max, &pos, "[")) {
        return;
    }
    for (unsigned i = 0; names[i] != nullptr; ++i) {
        if (((i > 0) && !qrv_config_append(buf, max, &pos, "|")) ||
            !qrv_config_append(buf, max, &pos, names[i])) {
            return;
        }
    }
    qrv_config_append(buf, max, &pos, "]");
}

int qrv_config_sscanf_bitmap(const char *buf, void *dest, const void *arg) noexcept
{
    const char *const *names = static_cast<const char *const *>(arg);
    const char *p = buf;
    // An empty text is valid and yields 0.
    unsigned value = 0;

    // Commas split the text, and empty items such as in "a,,b" or after a trailing comma are
    // skipped. No blanks are trimmed, so " b" matches no name.
    while (*p != '\0') {
        size_t len = strcspn(p, ",");
        if (len > 0) {
            int i = qrv_config_find_name(names, p, len);
            // Only the first 32 names can be set, since each becomes one bit of an unsigned. With
            // names {"a","b","c"}, "c,a" sets bits 2 and 0, giving 5.
            if ((i < 0) || (i >= 32)) {
                return 0;
            }
            value |= 1u << i;
        }
        p += len;
        if (*p == ',') {
            ++p;
        }
    }
    *static_cast<unsigned *>(dest) = value;
    return 1;
}

int qrv_config_sprintf_bitmap(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    const char *const *names = static_cast<const char *const *>(arg);
    unsigned value = *static_cast<const unsigned *>(src);
    unsigned count = qrv_config_names_count(arg);
    size_t pos = 0;
    int first = 1;

    if (max == 0) {
        return 0;
    }
    buf[0] = '\0';
    // Names are printed in bit order, whatever order they were read in, so 5 prints "a,c". A value
    // of 0 succeeds with empty text.
    for (unsigned i = 0; i < 32; ++i) {
        if (!(value & (1u << i))) {
            continue;
        }
        if (i >= count) {
            return 0;   /* a bit without a name has no text */
        }
        if ((!first && !qrv_config_append(buf, max, &pos, ",")) ||
            !qrv_config_append(buf, max, &pos, names[i])) {
            return 0;
        }
        first = 0;
    }
    return 1;
}

void qrv_config_help_bitmap(char *buf, size_t max, const void *arg) noexcept
{
    size_t len;

    if (max == 0) {
        return;
    }
    // The prefix is written first and the enum help fills the rest. Because strlen of a cut prefix
    // is below max, at least one byte remains for the enum help.
    snprintf(buf, max, "comma-separated list of: ");
    len = strlen(buf);
    qrv_config_help_enum(buf + len, max - len, arg);
}

int qrv_config_sscanf_bitmask(const char *buf, void *dest, const void *arg) noexcept
{
    // The text is a count of low bits, not a mask: "3" gives 0x7, "0" gives 0 and "32" sets every
    // bit. It is read as a uint, so "-1" becomes UINT_MAX and fails the limit.
    unsigned count;

    /* a count above 32 has no mask: refuse it instead of shifting past the word */
    if (!qrv_config_sscanf_uint(buf, &count, arg) || (count > 32)) {
        return 0;
    }
    *static_cast<unsigned *>(dest) = (count == 32) ? UINT32_MAX : ((1u << count) - 1);
    return 1;
}

int qrv_config_sprintf_bitmask(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    // Prints the number of set bits, which for a mask built by the reader is the count it was read
    // from.
    return qrv_config_snprintf(buf, max, "%u",
                               static_cast<unsigned>(__builtin_popcount(
                                       *static_cast<const unsigned *>(src))));
}

/* time, in seconds */

int qrv_config_sscanf_time(const char *buf, void *dest, const void *arg) noexcept
{
    // unit receives everything after the number, with no blank allowed in between: "1.5ms" gives
    // 0.0015, while "1.5 ms" and "2s " fail. The stored result is in seconds.
    const char *unit;
    double value, per_unit;

    /* every time option is a duration or an interval: a negative one has no
     * meaning and would turn into a zero-length timer downstream */
    if (!qrv_config_parse_double(buf, &value, &unit) || (value < 0.0)) {
        return 0;
    }
    /* units are case-sensitive: "m" is minutes, "M" is nothing */
    if (!strcmp(unit, "") || !strcmp(unit, "s")) {
        per_unit = 1.0;
    } else if (!strcmp(unit, "m")) {
        per_unit = 60.0;
    } else if (!strcmp(unit, "ms")) {
        per_unit = 1e-3;
    } else if (!strcmp(unit, "us")) {
        per_unit = 1e-6;
    } else if (!strcmp(unit, "ns")) {
        per_unit = 1e-9;
    } else {
        return 0;
    }
    *static_cast<double *>(dest) = value * per_unit;
    return 1;
}

int qrv_config_sprintf_time(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    // Prints microseconds with a "us" suffix the reader accepts, so 0.0015 prints "1500.00us" and
    // reads back as 0.0015 seconds.
    return qrv_config_snprintf(buf, max, "%.2fus", *static_cast<const double *>(src) * 1e6);
}

/* signal numbers */

int qrv_config_sscanf_signo(const char *buf, void *dest, const void *arg) noexcept
{
    size_t len = strlen(buf);
    const char *name;
    int i;

    // An all-digit text is a number of at most two digits and not above QRV_CONFIG_MAX_SIGNO, so
    // "07" is 7 while "65" and "100" fail. A sign or blank sends the text to the name lookup,
    // where it matches nothing.
    if ((len > 0) && (strspn(buf, "0123456789") == len)) {
        if ((len > 2) || (atoi(buf) > QRV_CONFIG_MAX_SIGNO)) {
            return 0;
        }
        *static_cast<int *>(dest) = atoi(buf);
        return 1;
    }

    /* "SIGNAL0" is a name of its own; otherwise the prefix is optional */
    i = qrv_config_find_name(qrv_signal_names, buf, len);
    // The first lookup takes the whole text, case-insensitively, so "TERM", "term" and "SIGNAL0"
    // match directly, and the index is stored as the number, giving 15 for "TERM". A failed lookup
    // is retried without an upper-case "SIG" prefix, so "SIGTERM" matches but "sigterm" does not.
    if ((i < 0) && !strncmp(buf, "SIG", 3)) {
        name = buf + 3;
        i = qrv_config_find_name(qrv_signal_names, name, strlen(name));
    }
    if (i < 0) {
        return 0;
    }
    *static_cast<int *>(dest) = i;
    return 1;
}

int qrv_config_sprintf_signo(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    int signo = *static_cast<const int *>(src);

    // Numbers below QRV_CONFIG_NAMED_SIGNALS print as names without the "SIG" prefix, which the
    // reader accepts either way.
    if ((signo >= 0) &&
        (static_cast<size_t>(signo) < QRV_CONFIG_NAMED_SIGNALS)) {
        return qrv_config_snprintf(buf, max, "%s", qrv_signal_names[signo]);
    }
    /* real-time signals have no name: print the number, which reads back */
    return qrv_config_snprintf(buf, max, "%d", signo);
}

/* memory units */

int qrv_config_sscanf_memunits(const char *buf, void *dest, const void *arg) noexcept
{
    unsigned long long magnitude, per_unit;
    const char *unit;
    int negative;

    // "inf" is matched first, in any case, because the integer reader would refuse it.
    if (!strcasecmp(buf, "inf")) {
        *static_cast<size_t *>(dest) = SIZE_MAX;
        return 1;
    }
    if (!qrv_config_parse_integer(buf, 10, &negative, &magnitude, &unit)) {
        return 0;
    }
    // Units are case-insensitive and must directly follow the digits: "4k" and "4KB" give 4096,
    // while "4 k" fails on the blank. Only decimal is read, so "0x10" leaves the unit "x10" and
    // fails.
    if (!strcasecmp(unit, "") || !strcasecmp(unit, "b")) {
        per_unit = 1;
    } else if (!strcasecmp(unit, "k") || !strcasecmp(unit, "kb")) {
        per_unit = 1ull << 10;
    } else if (!strcasecmp(unit, "m") || !strcasecmp(unit, "mb")) {
        per_unit = 1ull << 20;
    } else if (!strcasecmp(unit, "g") || !strcasecmp(unit, "gb")) {
        per_unit = 1ull << 30;
    } else {
        return 0;
    }
    if (negative) {
        /* -1 is the conventional spelling of "inf"; no other size is negative */
        if ((magnitude != 1) || (per_unit != 1)) {
            return 0;
        }
        *static_cast<size_t *>(dest) = SIZE_MAX;
        return 1;
    }
    // Dividing instead of multiplying tests for overflow without overflowing. With a 64-bit
    // size_t, SIZE_MAX / 2^30 is 17179869183, so "17179869184g" fails.
    if (magnitude > SIZE_MAX / per_unit) {
        return 0;
    }
    *static_cast<size_t *>(dest) = magnitude * per_unit;
    return 1;
}

int qrv_config_sprintf_memunits(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    size_t value = *static_cast<const size_t *>(src);

    // SIZE_MAX prints as "inf", so it reads back through the special case rather than as a huge
    // number.
    if (value == SIZE_MAX) {
        return qrv_config_snprintf(buf, max, "inf");
    }
    return qrv_config_snprintf(buf, max, "%zu", value);
}

/* InfiniBand port specs */

static int qrv_config_is_special_device(const char *name) noexcept
{
    // Compares pointers, not text, so only the shared QRV_IB_CFG_DEVICE_NAME_ANY and
    // QRV_IB_CFG_DEVICE_NAME_AUTO values count as special, and clone and release never duplicate
    // or free them.
    return (name == QRV_IB_CFG_DEVICE_NAME_ANY) || (name == QRV_IB_CFG_DEVICE_NAME_AUTO);
}

int qrv_config_sscanf_port_spec(const char *buf, void *dest, const void *arg) noexcept
{
    qrv_ib_port_spec_t *spec = static_cast<qrv_ib_port_spec_t *>(dest);
    const char *colon = strchr(buf, ':');
    const char *port = colon + 1;
    size_t dev_len, port_len;
    unsigned long port_num;
    char *device;

    if (colon == nullptr) {
        return 0;
    }

    // The port after the first colon must be "*", "?" or one to five digits below
    // QRV_IB_CFG_PORT_AUTO, so "dev0:1" gives device "dev0" and port 1. A device name that
    // contains a colon leaves a port text that fails this test.
    port_len = strlen(port);
    if (!strcmp(port, "*")) {
        port_num = QRV_IB_CFG_PORT_ANY;
    } else if (!strcmp(port, "?")) {
        port_num = QRV_IB_CFG_PORT_AUTO;
    } else if ((port_len > 0) && (port_len <= 5) && (strspn(port, "0123456789") == port_len)) {
        port_num = strtoul(port, nullptr, 10);
        if (port_num >= QRV_IB_CFG_PORT_AUTO) {
            return 0;
        }
    } else {
        return 0;
    }

    // The port is checked before the device copy is made, so a bad port leaves nothing allocated.
    // A lone "*" or "?" maps to the shared special names, and any other text, including an empty
    // one, is copied into a new string that the spec then owns.
    dev_len = static_cast<size_t>(colon - buf);
    if ((dev_len == 1) && (buf[0] == '*')) {
        device = QRV_IB_CFG_DEVICE_NAME_ANY;
    } else if ((dev_len == 1) && (buf[0] == '?')) {
        device = QRV_IB_CFG_DEVICE_NAME_AUTO;
    } else {
        device = static_cast<char *>(qrv_malloc(dev_len + 1, "config_str"));
        if (device == nullptr) {
            return 0;
        }
        memcpy(device, buf, dev_len);
        device[dev_len] = '\0';
    }

    spec->device_name = device;
    spec->port_num    = static_cast<unsigned>(port_num);
    return 1;
}

int qrv_config_sprintf_port_spec(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    const qrv_ib_port_spec_t *spec = static_cast<const qrv_ib_port_spec_t *>(src);
    const char *device;

    if (spec->device_name == QRV_IB_CFG_DEVICE_NAME_ANY) {
        device = "*";
    } else if (spec->device_name == QRV_IB_CFG_DEVICE_NAME_AUTO) {
        device = "?";
    } else if (spec->device_name == nullptr) {
        device = "";
    } else {
        device = spec->device_name;
    }

    if (spec->port_num == QRV_IB_CFG_PORT_ANY) {
        return qrv_config_snprintf(buf, max, "%s:*", device);
    } else if (spec->port_num == QRV_IB_CFG_PORT_AUTO) {
        return qrv_config_snprintf(buf, max, "%s:?", device);
    }
    return qrv_config_snprintf(buf, max, "%s:%d", device, static_cast<int>(spec->port_num));
}

qrv_error_t qrv_config_clone_port_spec(const void *src, void *dest, const void *arg) noexcept
{
    const qrv_ib_port_spec_t *src_spec = static_cast<const qrv_ib_port_spec_t *>(src);
    qrv_ib_port_spec_t *dest_spec      = static_cast<qrv_ib_port_spec_t *>(dest);
    char *device                       = src_spec->device_name;

    // Special and null names are shared by pointer in the copy, and any other name is duplicated
    // so that each spec frees its own.
    if (!qrv_config_is_special_device(device) && (device != nullptr)) {
        device = qrv_config_strdup(device);
        if (device == nullptr) {
            return QRV_ERR_NO_MEMORY;
        }
    }
    dest_spec->device_name = device;
    dest_spec->port_num    = src_spec->port_num;
    return QRV_OK;
}

void qrv_config_release_port_spec(void *ptr, const void *arg) noexcept
{
    qrv_ib_port_spec_t *spec = static_cast<qrv_ib_port_spec_t *>(ptr);

    if (!qrv_config_is_special_device(spec->device_name)) {
        qrv_free(spec->device_name);
    }
    // Resetting to null leaves a spec that clone copies as null and the writer prints with an
    // empty device.
    spec->device_name = nullptr;
}

/* arrays */

static void *qrv_config_array_elem(void *data, const qrv_config_array_t *array,
                                   unsigned index) noexcept
{
    // Elements are packed elem_size bytes apart, so index 3 with 4-byte elements starts 12 bytes
    // in.
    return static_cast<char *>(data) + index * array->elem_size;
}

static void qrv_config_array_release_elems(void *data, const qrv_config_array_t *array,
                                           unsigned count) noexcept
{
    // Only the first count elements are released, which lets failure paths undo exactly the
    // elements already filled.
    for (unsigned i = 0; i < count; ++i) {
        array->parser.release(qrv_config_array_elem(data, array, i), array->parser.arg);
    }
}

int qrv_config_sscanf_array(const char *buf, void *dest, const void *arg) noexcept
{
    const qrv_config_array_t *array = static_cast<const qrv_config_array_t *>(arg);
    qrv_config_array_field_t *field = static_cast<qrv_config_array_field_t *>(dest);
    char *text, *token, *saveptr = nullptr;
    unsigned count = 0;
    void *data;

    // strtok_r writes terminators into its input, so the const text is copied first and the copy
    // is freed on each later return.
    text = qrv_config_strdup(buf);
    if (text == nullptr) {
        return 0;
    }
    // Room is made for QRV_CONFIG_ARRAY_MAX elements whatever the item count, zero-filled so
    // unused slots hold zero bits.
    data = qrv_calloc(QRV_CONFIG_ARRAY_MAX, array->elem_size, "config array");
    if (data == nullptr) {
        qrv_free(text);
        return 0;
    }

    // strtok_r skips empty items, so "1,,2" gives two elements, and an empty text gives count 0
    // with a non-null buffer. Item text goes to the element reader untrimmed.
    for (token = strtok_r(text, ",", &saveptr); token != nullptr;
         token = strtok_r(nullptr, ",", &saveptr)) {
        // Items beyond the limit are dropped with a warning rather than failing the read.
        if (count == QRV_CONFIG_ARRAY_MAX) {
            qrv_warn("only the first %d elements of '%s' are used", QRV_CONFIG_ARRAY_MAX, buf);
            break;
        }
        // A failing element undoes the elements read so far and frees both buffers, so the field
        // is left as it was.
        if (array->parser.read(token, qrv_config_array_elem(data, array, count),
                               array->parser.arg) != 1) {
            qrv_config_array_release_elems(data, array, count);
            qrv_free(data);
            qrv_free(text);
            return 0;
        }
        ++count;
    }

    qrv_free(text);
    // The field takes ownership of the buffer, which qrv_config_release_array frees.
    field->data  = data;
    field->count = count;
    return 1;
}

int qrv_config_sprintf_array(char *buf, size_t max, const void *src, const void *arg) noexcept
{
    const qrv_config_array_t *array       = static_cast<const qrv_config_array_t *>(arg);
    const qrv_config_array_field_t *field = static_cast<const qrv_config_array_field_t *>(src);
    size_t pos = 0;

    if (max == 0) {
        return 0;
    }
    buf[0] = '\0';
    for (unsigned i = 0; i < field->count; ++i) {
        if ((i > 0) && !qrv_config_append(buf, max, &pos, ",")) {
            return 0;
        }
        // Each element writes straight into the rest of buf, and pos then moves past it by strlen,
        // since element writers report only success. A uint array of 1 and 2 prints "1,2", and an
        // empty array succeeds with empty text.
        if (array->parser.write(buf + pos, max - pos,
                                qrv_config_array_elem(field->data, array, i),
                                array->parser.arg) != 1) {
            return 0;
        }
        pos += strlen(buf + pos);
    }
    return 1;
}

qrv_error_t qrv_config_clone_array(const void *src, void *dest, const void *arg) noexcept
{
    const qrv_config_array_t *array       = static_cast<const qrv_config_array_t *>(arg);
    const qrv_config_array_field_t *field = static_cast<const qrv_config_array_field_t *>(src);
    qrv_config_array_field_t *copy        = static_cast<qrv_config_array_field_t *>(dest);
    qrv_error_t status;
    void *data;

    // At least one slot is allocated, so an empty array still gets a non-null buffer as the reader
    // gives it; the copy has only count slots, not QRV_CONFIG_ARRAY_MAX.
    data = qrv_calloc(qrv_max(field->count, 1u), array->elem_size, "config array");
    if (data == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    // Each element is cloned through the element parser, so owned parts such as port device names
    // are duplicated. On failure, the i copies already made are released.
    for (unsigned i = 0; i < field->count; ++i) {
        status = array->parser.clone(qrv_config_array_elem(field->data, array, i),
                                     qrv_config_array_elem(data, array, i), array->parser.arg);
        if (status != QRV_OK) {
            qrv_config_array_release_elems(data, array, i);
            qrv_free(data);
            return status;
        }
    }
    copy->data  = data;
    copy->count = field->count;
    return QRV_OK;
}

void qrv_config_release_array(void *ptr, const void *arg) noexcept
{
    const qrv_config_array_t *array = static_cast<const qrv_config_array_t *>(arg);
    qrv_config_array_field_t *field = static_cast<qrv_config_array_field_t *>(ptr);

    // The null check lets release run on a field that was never filled or was already released;
    // either way the field ends as an empty array.
    if (field->data != nullptr) {
        qrv_config_array_release_elems(field->data, array, field->count);
        qrv_free(field->data);
    }
    field->data  = nullptr;
    field->count = 0;
}

void qrv_config_help_array(char *buf, size_t max, const void *arg) noexcept
{
    const qrv_config_array_t *array = static_cast<const qrv_config_array_t *>(arg);
    size_t len;

    if (max == 0) {
        return;
    }
    snprintf(buf, max, "comma-separated list of: ");
    len = strlen(buf);
    // The element's own help fills what remains after the prefix, so an array of enums reads
    // "comma-separated list of: [a|b]".
    array->parser.help(buf + len, max - len, array->parser.arg);
}

/* nested tables */

int qrv_config_sscanf_table(const char *buf, void *dest, const void *arg) noexcept
{
    const qrv_config_field_t *fields = static_cast<const qrv_config_field_t *>(arg);
    char *text, *token, *saveptr = nullptr, *name, *value, *eq;
    qrv_error_t status;

    text = qrv_config_strdup(buf);
    if (text == nullptr) {
        return 0;
    }

    // The text is split on ';' into name=value items such as "a=1;b=2", with empty items skipped.
    // Each item needs a name and a non-empty value and is split at the first '=', so "b=x=y" sets
    // b to "x=y".
    for (token = strtok_r(text, ";", &saveptr); token != nullptr;
         token = strtok_r(nullptr, ";", &saveptr)) {
        eq = strchr(token, '=');
        if ((eq == nullptr) || (eq == token) || (eq[1] == '\0')) {
            qrv_error("Could not parse list of values in '%s' (token: '%s')", buf, token);
            qrv_free(text);
            return 0;
        }
        *eq   = '\0';
        name  = token;
        value = eq + 1;

        // Each value goes through the option parser's own set-value path with the sub-table's
        // fields, so every field is read by its own type's reader into dest.
        status = qrv_config_parser_set_value_internal(dest, fields, name, value, nullptr, 1);
        if (status != QRV_OK) {
            // A missing field is logged as an error and any other failure only at debug level;
            // either way the whole read fails.
            if (status == QRV_ERR_NO_ELEM) {
                qrv_error("Field '%s' does not exist", name);
            } else {
                qrv_debug("Failed to set %s to '%s': %s", name, value, qrv_error_string(status));
            }
            qrv_free(text);
            return 0;
        }
    }

    qrv_free(text);
    return 1;
}

qrv_error_t qrv_config_clone_table(const void *src, void *dest, const void *arg) noexcept
{
    // The sub-table's field list tells the whole-table clone which members to copy and how.
    return qrv_config_parser_clone_opts(src, dest, static_cast<const qrv_config_field_t *>(arg));
}

void qrv_config_release_table(void *ptr, const void *arg) noexcept
{
    // The sub-table's field list tells the whole-table release which members own memory.
    qrv_config_parser_release_opts(ptr, static_cast<const qrv_config_field_t *>(arg));
}

/* arg is the sub-table, not a text: the syntax text is fixed */
void qrv_config_help_table(char *buf, size_t max, const void *arg) noexcept
{
    if (max > 0) {
        snprintf(buf, max, "Table");
    }
}

/* shared helpers */

void qrv_config_release_nop(void *ptr, const void *arg) noexcept {}

void qrv_config_help_generic(char *buf, size_t max, const void *arg) noexcept
{
    if (max > 0) {
        // Here arg is the help text itself, copied as is and cut to fit max.
        snprintf(buf, max, "%s", static_cast<const char *>(arg));
    }
}

// Each descriptor pairs an element size with the parser for that element type, and the size must
// match what those functions read and write: int for signals, the spec struct for ports and
// unsigned for path bits.
const qrv_config_array_t qrv_array_signo     = {sizeof(int), QRV_CONFIG_TYPE_SIGNAL};
const qrv_config_array_t qrv_array_port_spec = {sizeof(qrv_ib_port_spec_t),
                                                QRV_CONFIG_TYPE_PORT_SPEC};
const qrv_config_array_t qrv_array_path_bits = {sizeof(unsigned), QRV_CONFIG_TYPE_UINT};
