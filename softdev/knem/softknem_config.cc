/* Settings of the stand-in, from the environment. */
#include "softknem.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Indexed by softknem_fail_point, so the order must follow the enum; the static_assert below
// checks only the count.
static const char *const softknem_fail_point_names[] = {
    "open", "info", "create", "destroy", "copy", "status",
};
static_assert(sizeof(softknem_fail_point_names) / sizeof(softknem_fail_point_names[0]) ==
              SOFTKNEM_FAIL_LAST);

void softknem_log(const char *fmt, ...)
{
    char line[512];
    int saved_errno = errno;
    va_list ap;
    int n;

    n = snprintf(line, sizeof(line), "softknem: ");
    va_start(ap, fmt);
    // The size leaves one byte for the newline. With 512 bytes and the 10-byte prefix, the message
    // takes at most 500 characters; the newline makes 511 and the terminator 512.
    vsnprintf(line + n, sizeof(line) - n - 1, fmt, ap);
    va_end(ap);
    strcat(line, "\n");
    /* write(2) directly: stdio may be in any state inside an interposed call. */
    ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
    (void)ignored;
    // Restored so that logging from inside an interposed call leaves the caller's errno as it was.
    errno = saved_errno;
}

/* Whole-string unsigned number (decimal, 0x hex or 0 octal) up to max. */
static bool softknem_config_parse_number(const char *text, uint64_t max, uint64_t *value_p)
{
    char *end;
    unsigned long long value;

    // A leading '-' is refused because strtoull accepts it and negates the result, so "-1" would
    // parse as the largest value.
    if (text[0] == '\0' || text[0] == '-') {
        return false;
    }
    errno = 0;
    value = strtoull(text, &end, 0);
    // errno catches ERANGE, *end catches trailing text such as "12x", and max enforces the
    // caller's range.
    if (errno != 0 || *end != '\0' || value > max) {
        return false;
    }
    *value_p = value;
    return true;
}

static bool softknem_config_read_u32(const char *var, uint32_t *value_p)
{
    const char *text = getenv(var);
    uint64_t value;

    // When the variable is unset, the default already in *value_p stays.
    if (text == nullptr) {
        return true;
    }
    if (!softknem_config_parse_number(text, UINT32_MAX, &value)) {
        softknem_log("invalid %s='%s': expected an unsigned 32-bit number", var, text);
        return false;
    }
    *value_p = (uint32_t)value;
    return true;
}

/* One "point[@n]" item of QRV_SOFTKNEM_FAIL. */
static bool softknem_config_parse_fail_item(const char *item, size_t length,
                                            softknem_config *config)
{
    char text[64];
    char *at;
    uint64_t nth = 0;

    // An empty item, as in "open,,copy" or after a trailing comma, is rejected, as is an item too
    // long for text.
    if (length == 0 || length >= sizeof(text)) {
        return false;
    }
    memcpy(text, item, length);
    text[length] = '\0';

    at = strchr(text, '@');
    if (at != nullptr) {
        *at = '\0';
        // "copy@3" leaves "copy" in text and nth at 3. n must be at least 1, as 0 means every
        // command.
        if (!softknem_config_parse_number(at + 1, UINT64_MAX, &nth) || nth == 0) {
            return false;
        }
    }
    for (int point = 0; point < SOFTKNEM_FAIL_LAST; ++point) {
        if (strcmp(text, softknem_fail_point_names[point]) == 0) {
            // A point named twice keeps the later item: "copy,copy@2" fails only the second copy.
            config->fail[point].active = true;
            config->fail[point].nth    = nth;
            return true;
        }
    }
    return false;
}

static bool softknem_config_read_fail(softknem_config *config)
{
    const char *text = getenv("QRV_SOFTKNEM_FAIL");
    const char *item;

    if (text == nullptr || text[0] == '\0') {
        return true;
    }
    for (item = text;;) {
        const char *comma = strchr(item, ',');
        size_t length     = (comma != nullptr) ? (size_t)(comma - item) : strlen(item);

        if (!softknem_config_parse_fail_item(item, length, config)) {
            softknem_log("invalid QRV_SOFTKNEM_FAIL='%s': expected a comma list of "
                         "open|info|create|destroy|copy|status, each optionally '@n'",
                         text);
            return false;
        }
        if (comma == nullptr) {
            return true;
        }
        item = comma + 1;
    }
}

/* A POSIX shm name: one leading '/', no other, not empty, fits NAME_MAX. */
static bool softknem_config_valid_shm_name(const char *name)
{
    size_t length = strlen(name);

    // A length of 2 or more rules out "/" alone, and a length below NAME_MAX leaves room for the
    // terminator in registry_name.
    return (length >= 2) && (length < NAME_MAX) && (name[0] == '/') &&
           (strchr(name + 1, '/') == nullptr);
}

bool softknem_config_read(softknem_config *config)
{
    const char *name;

    // Zeroing leaves no forced failures and no asynchronous delay unless the environment sets
    // them.
    memset(config, 0, sizeof(*config));
    config->abi      = KNEM_ABI_VERSION;
    config->features = 0;

    // The first malformed setting stops the reading; softknem_device_open then fails with EINVAL.
    if (!softknem_config_read_u32("QRV_SOFTKNEM_ABI", &config->abi) ||
        !softknem_config_read_u32("QRV_SOFTKNEM_FEATURES", &config->features) ||
        !softknem_config_read_u32("QRV_SOFTKNEM_ASYNC_DELAY_US", &config->async_delay_us) ||
        !softknem_config_read_fail(config)) {
        return false;
    }

    // Checked after parsing, since a 32-bit value could ask for a wait of over an hour.
    if (config->async_delay_us > SOFTKNEM_ASYNC_DELAY_MAX_US) {
        softknem_log("invalid QRV_SOFTKNEM_ASYNC_DELAY_US=%u: at most %u", config->async_delay_us,
                     SOFTKNEM_ASYNC_DELAY_MAX_US);
        return false;
    }

    name = getenv("QRV_SOFTKNEM_REGISTRY");
    if (name != nullptr) {
        if (!softknem_config_valid_shm_name(name)) {
            softknem_log("invalid QRV_SOFTKNEM_REGISTRY='%s': expected '/name' "
                         "(one leading slash, at most %d characters)",
                         name, NAME_MAX - 1);
            return false;
        }
        strcpy(config->registry_name, name);
    } else {
        /* A test program and the processes it forks or starts share their
         * process group, and concurrent tests normally do not. */
        snprintf(config->registry_name, sizeof(config->registry_name), "/qrv-softknem-%u-%d",
                 (unsigned)getuid(), (int)getpgrp());
    }
    return true;
}
