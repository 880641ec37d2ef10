// Option records described by tables: defaults, the environment, setting and
// reading single options by name, deep copies, release and printing.
#include "qrv/util/sys/config_parser.h"

#include <stdlib.h>
#include <string.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"
#include "qrv/util/sys/compiler.h"

/* The printed value of one row; longer values are printed from the heap. */
#define QRV_CONFIG_VALUE_BUF   128
// Buffer for a type's help text, used both for error messages and for printed documentation.
#define QRV_CONFIG_HELP_BUF    256
// Largest heap buffer tried when a value does not fit QRV_CONFIG_VALUE_BUF. Doubling from 4096
// reaches 1 MiB after nine tries.
#define QRV_CONFIG_VALUE_LIMIT (1u << 20)

// Offsets are byte offsets into the record. The const is dropped so that one helper serves both
// read-only and writable records.
static void *qrv_config_field_ptr(const void *opts, uint64_t offset) noexcept
{
    return const_cast<char *>(static_cast<const char *>(opts)) + offset;
}

// A row is recognized as a nested table by its read function alone; no separate flag exists.
static int qrv_config_is_table(const qrv_config_field_t *field) noexcept
{
    return field->parser.read == qrv_config_sscanf_table;
}

// An alias row shares storage with another row at the same offset. Defaults, cloning and release
// skip aliases so that the shared value is handled once.
static int qrv_config_is_alias(const qrv_config_field_t *field) noexcept
{
    return field->dfl_value == nullptr;
}

// For a table row, the parser's arg is the sub-table's own row array.
static const qrv_config_field_t *qrv_config_sub_table(const qrv_config_field_t *field) noexcept
{
    return static_cast<const qrv_config_field_t *>(field->parser.arg);
}

/* Room for one value parsed aside; the records below are the largest values. */
#define QRV_CONFIG_VALUE_MAX_SIZE 64

// These checks keep the scratch buffer in qrv_config_parser_update_field large enough for the
// biggest value types listed in qrv_config_value_size.
static_assert(sizeof(qrv_ib_port_spec_t) <= QRV_CONFIG_VALUE_MAX_SIZE, "port spec value");
static_assert(sizeof(qrv_config_array_field_t) <= QRV_CONFIG_VALUE_MAX_SIZE, "array value");

/*
 * Size of a value of a standard type, so that a new value can be parsed aside
 * and moved into the record only once it has parsed. 0 for a type unknown
 * here.
 */
static size_t qrv_config_value_size(const qrv_config_parser_t *parser) noexcept
{
    // Types are matched by their read function. A custom reader not listed here gives 0, and
    // qrv_config_parser_update_field then refuses to update that row.
    const auto read = parser->read;

    if (read == qrv_config_sscanf_string) {
        return sizeof(char *);
    } else if ((read == qrv_config_sscanf_int) || (read == qrv_config_sscanf_bool) ||
               (read == qrv_config_sscanf_ternary) || (read == qrv_config_sscanf_signo)) {
        return sizeof(int);
    } else if ((read == qrv_config_sscanf_uint) || (read == qrv_config_sscanf_enum) ||
               (read == qrv_config_sscanf_bitmap) || (read == qrv_config_sscanf_bitmask)) {
        return sizeof(unsigned);
    } else if ((read == qrv_config_sscanf_ulong) || (read == qrv_config_sscanf_memunits)) {
        return sizeof(unsigned long);
    } else if ((read == qrv_config_sscanf_double) || (read == qrv_config_sscanf_time)) {
        return sizeof(double);
    } else if (read == qrv_config_sscanf_port_spec) {
        return sizeof(qrv_ib_port_spec_t);
    } else if (read == qrv_config_sscanf_array) {
        return sizeof(qrv_config_array_field_t);
    }
    return 0;
}

// Table rows get a shorter message. Their help describes a whole sub-table rather than one
// expected format.
static void qrv_config_log_parse_error(const qrv_config_field_t *field, const char *value) noexcept
{
    char help[QRV_CONFIG_HELP_BUF];

    if (qrv_config_is_table(field)) {
        qrv_error("Could not set table value for %s: '%s'", field->name, value);
    } else {
        field->parser.help(help, sizeof(help), field->parser.arg);
        qrv_error("Invalid value for %s: '%s'. Expected: %s", field->name, value, help);
    }
}

// The reader signals success only by returning exactly 1; any other return is logged with the
// row's expected format and reported as QRV_ERR_INVALID_PARAM.
qrv_error_t qrv_config_parser_parse_field(const qrv_config_field_t *field, const char *value,
                                          void *var) noexcept
{
    if (field->parser.read(value, var, field->parser.arg) != 1) {
        qrv_config_log_parse_error(field, value);
        return QRV_ERR_INVALID_PARAM;
    }
    return QRV_OK;
}

/*
 * Replaces the value of a row that already holds one. The new text is parsed
 * aside first: a value that does not parse leaves the old one in place and
 * owned, so a failed update never leaves a released pointer in the record.
 */
static qrv_error_t qrv_config_parser_update_field(const qrv_config_field_t *field,
                                                  const char *value, void *var) noexcept
{
    // The alignment lets tmp hold any listed type, including double, pointers and the two record
    // types.
    alignas(16) char tmp[QRV_CONFIG_VALUE_MAX_SIZE];
    qrv_error_t status;
    size_t size;

    // Pairs are parsed directly into the sub-record, each pair replacing only its own sub-option.
    if (qrv_config_is_table(field)) {
        /* each pair is an update of its own */
        return qrv_config_parser_parse_field(field, value, var);
    }

    /*
     * The size must be known before anything is parsed: a reader of an
     * unknown type could write past tmp, and parsing in place would have to
     * release the old value before the new one is known to be good.
     */
    size = qrv_config_value_size(&field->parser);
    if ((size == 0) || (size > sizeof(tmp))) {
        qrv_error("cannot update %s: its value type has no known size", field->name);
        return QRV_ERR_UNSUPPORTED;
    }

    // Zeroing keeps any bytes the reader leaves untouched from being stack contents when tmp is
    // copied into the record.
    memset(tmp, 0, size);
    status = qrv_config_parser_parse_field(field, value, tmp);
    if (status != QRV_OK) {
        return status;
    }

    // The old value is released only after the new one has parsed. The byte copy then hands any
    // pointer the reader allocated in tmp over to the record.
    field->parser.release(var, field->parser.arg);
    memcpy(var, tmp, size);
    return QRV_OK;
}

// Fills every non-alias row from its default text, stopping at the first failure with earlier rows
// already set. For a table row, the sub-table's own defaults are applied first, and then the row's
// text is parsed over them.
qrv_error_t qrv_config_parser_set_default_values(void *opts,
                                                 const qrv_config_field_t *fields) noexcept
{
    qrv_error_t status;
    void *var;

    // Every table ends at the row whose name is null.
    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        if (qrv_config_is_alias(field)) {
            continue;
        }
        var = qrv_config_field_ptr(opts, field->offset);
        if (qrv_config_is_table(field)) {
            status = qrv_config_parser_set_default_values(var, qrv_config_sub_table(field));
            if (status != QRV_OK) {
                return status;
            }
        }
        /* for a table: the row's pairs override chosen defaults of the sub-table */
        status = qrv_config_parser_parse_field(field, field->dfl_value, var);
        if (status != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

/*
 * Joins a and b into buf (QRV_CONFIG_MAX_NAME + 1 bytes). A name that does
 * not fit is refused: a cut name would read some other variable.
 */
static qrv_error_t qrv_config_build_name(char *buf, const char *a, const char *b) noexcept
{
    // snprintf returns the length it would have needed. With QRV_CONFIG_MAX_NAME = 255, a
    // 260-character name yields n = 260 and is refused instead of being cut.
    int n = snprintf(buf, QRV_CONFIG_MAX_NAME + 1, "%s%s", a, b);

    if ((n < 0) || (n > QRV_CONFIG_MAX_NAME)) {
        qrv_error("option name '%s%s' is longer than %d characters", a, b, QRV_CONFIG_MAX_NAME);
        return QRV_ERR_INVALID_PARAM;
    }
    return QRV_OK;
}

// Reads QRV_-style environment variables named stem plus row name, where stem is prefix followed
// by table_prefix. For example, "QRV_" with table_prefix "X_" looks up "QRV_X_" plus each row
// name. Each table row is visited under its own name and, when a table prefix is given, also under
// the enclosing one. Unset variables are skipped; set ones go through
// qrv_config_parser_update_field.
qrv_error_t qrv_config_apply_env_vars(void *opts, const qrv_config_field_t *fields,
                                      const char *prefix, const char *table_prefix,
                                      int recurse) noexcept
{
    char stem[QRV_CONFIG_MAX_NAME + 1];
    char name[QRV_CONFIG_MAX_NAME + 1];
    const char *env_value;
    qrv_error_t status;
    void *var;

    // A null table_prefix contributes nothing, so top-level rows are read as prefix plus name.
    status = qrv_config_build_name(stem, prefix, (table_prefix == nullptr) ? "" : table_prefix);
    if (status != QRV_OK) {
        return status;
    }

    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        var = qrv_config_field_ptr(opts, field->offset);
        if (qrv_config_is_table(field)) {
            /* innermost prefix first, so that the outermost one is read last and wins */
            if (recurse) {
                status = qrv_config_apply_env_vars(var, qrv_config_sub_table(field), prefix,
                                                   field->name, 1);
                if (status != QRV_OK) {
                    return status;
                }
            }
            // The second pass reads the sub-table's options under the outer table's prefix,
            // without descending further.
            if (table_prefix != nullptr) {
                status = qrv_config_apply_env_vars(var, qrv_config_sub_table(field), prefix,
                                                   table_prefix, 0);
                if (status != QRV_OK) {
                    return status;
                }
            }
            continue;
        }

        status = qrv_config_build_name(name, stem, field->name);
        if (status != QRV_OK) {
            return status;
        }
        // Only an unset variable is skipped; an empty one still goes through parsing.
        env_value = getenv(name);
        if (env_value == nullptr) {
            continue;
        }
        status = qrv_config_parser_update_field(field, env_value, var);
        if (status != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

// Applies, in order, defaults, then variables under "QRV_", then variables under
// "QRV_<user_prefix>_". The later source overwrites the earlier one, so user-prefixed variables
// win.
qrv_error_t qrv_config_parser_fill_opts(void *opts, const qrv_config_field_t *fields,
                                        const char *user_prefix) noexcept
{
    qrv_error_t status;
    char *prefix;
    size_t len;

    status = qrv_config_parser_set_default_values(opts, fields);
    if (status != QRV_OK) {
        return status;
    }

    status = qrv_config_apply_env_vars(opts, fields, "QRV_", nullptr, 1);
    // Without a user prefix, the common variables are the last source.
    if ((status != QRV_OK) || (user_prefix == nullptr)) {
        return status;
    }

    // The 2 extra bytes hold the trailing '_' and the terminator. For user_prefix "APP", that
    // gives 4 + 3 + 2 = 9 bytes for "QRV_APP_".
    len    = strlen("QRV_") + strlen(user_prefix) + 2;
    prefix = static_cast<char *>(qrv_malloc(len, "config_prefix"));
    if (prefix == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    snprintf(prefix, len, "%s%s_", "QRV_", user_prefix);
    status = qrv_config_apply_env_vars(opts, fields, prefix, nullptr, 1);
    qrv_free(prefix);
    return status;
}

// Allocates a zero-filled record of size bytes and fills it from defaults and the environment.
// *optsp is written only on success. On failure, the partly filled record is released and freed
// here.
qrv_error_t qrv_config_parser_read_opts(const qrv_config_field_t *fields, size_t size,
                                        const char *user_prefix, void **optsp) noexcept
{
    qrv_error_t status;
    void *opts;

    opts = qrv_calloc(1, size, "qrv opts");
    if (opts == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    status = qrv_config_parser_fill_opts(opts, fields, user_prefix);
    if (status != QRV_OK) {
        /* the record started zero-filled: rows not reached release nothing */
        qrv_config_parser_release_opts(opts, fields);
        qrv_free(opts);
        return status;
    }

    *optsp = opts;
    return QRV_OK;
}

// Sets every row whose name matches, not only the first. When table_prefix is given, name must
// start with it and the rest must equal the row name. QRV_ERR_NO_ELEM means no row matched, so a
// recursive caller can tell a miss in a sub-table from a real failure.
qrv_error_t qrv_config_parser_set_value_internal(void *opts, const qrv_config_field_t *fields,
                                                 const char *name, const char *value,
                                                 const char *table_prefix, int recurse) noexcept
{
    size_t prefix_len = (table_prefix == nullptr) ? 0 : strlen(table_prefix);
    qrv_error_t status;
    int matched = 0;
    void *var;

    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        var = qrv_config_field_ptr(opts, field->offset);
        if (qrv_config_is_table(field)) {
            if (recurse) {
                status = qrv_config_parser_set_value_internal(var, qrv_config_sub_table(field),
                                                              name, value, field->name, 1);
                // A miss in the sub-table is not an error, but any other failure stops the whole
                // search.
                if (status == QRV_OK) {
                    matched = 1;
                } else if (status != QRV_ERR_NO_ELEM) {
                    return status;
                }
            }
            if (table_prefix != nullptr) {
                status = qrv_config_parser_set_value_internal(var, qrv_config_sub_table(field),
                                                              name, value, table_prefix, 0);
                if (status == QRV_OK) {
                    matched = 1;
                } else if (status != QRV_ERR_NO_ELEM) {
                    return status;
                }
            }
            continue;
        }

        // strncmp is nonzero when name does not begin with the table prefix, so that row cannot
        // match.
        if ((prefix_len > 0) && strncmp(name, table_prefix, prefix_len)) {
            continue;
        }
        if (strcmp(name + prefix_len, field->name)) {
            continue;
        }
        status = qrv_config_parser_update_field(field, value, var);
        if (status != QRV_OK) {
            return status;
        }
        matched = 1;
    }

    return matched ? QRV_OK : QRV_ERR_NO_ELEM;
}

// Starts at the top-level rows with no prefix and with recursion into tables enabled.
qrv_error_t qrv_config_parser_set_value(void *opts, const qrv_config_field_t *fields,
                                        const char *name, const char *value) noexcept
{
    return qrv_config_parser_set_value_internal(opts, fields, name, value, nullptr, 1);
}

// Searches only the top-level rows, by exact name, without table prefixes or recursion. An unknown
// name gives QRV_ERR_INVALID_PARAM.
qrv_error_t qrv_config_parser_get_value(void *opts, const qrv_config_field_t *fields,
                                        const char *name, char *value, size_t max) noexcept
{
    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        if (strcmp(field->name, name)) {
            continue;
        }
        // Only the table type descriptor leaves write null.
        if (field->parser.write == nullptr) {
            /* a nested table has no text of its own */
            return QRV_ERR_UNSUPPORTED;
        }
        /*
         * The caller's buffer bounds the text: a longer value comes back cut
         * to max - 1 characters. A write that fails before printing anything
         * leaves the empty text, never stale bytes.
         */
        if (max > 0) {
            value[0] = '\0';
        }
        // The writer's result is not checked, so QRV_OK is returned even when the text was cut to
        // fit max.
        field->parser.write(value, max, qrv_config_field_ptr(opts, field->offset),
                            field->parser.arg);
        return QRV_OK;
    }
    return QRV_ERR_INVALID_PARAM;
}

// Deep-copies each non-alias row from src to dst through its type's clone. When one row fails, the
// rows before it already hold copies in dst.
qrv_error_t qrv_config_parser_clone_opts(const void *src, void *dst,
                                         const qrv_config_field_t *fields) noexcept
{
    qrv_error_t status;

    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        if (qrv_config_is_alias(field)) {
            continue;
        }
        status = field->parser.clone(qrv_config_field_ptr(src, field->offset),
                                     qrv_config_field_ptr(dst, field->offset),
                                     field->parser.arg);
        if (status != QRV_OK) {
            qrv_error("Failed to clone the filed '%s': %s", field->name,
                      qrv_error_string(status));
            return status;
        }
    }
    return QRV_OK;
}

// Releases what each non-alias row's value owns. Table rows release their sub-record through the
// table type.
void qrv_config_parser_release_opts(void *opts, const qrv_config_field_t *fields) noexcept
{
    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        if (!qrv_config_is_alias(field)) {
            field->parser.release(qrv_config_field_ptr(opts, field->offset), field->parser.arg);
        }
    }
}

// Finds the non-alias row that shares the alias's offset, descending into sub-tables. When the
// match lies in a sub-table, *p_alias_table_offset is the offset of the record holding it.
// Example: an alias at offset 8 matched by row 8 of a sub-table whose row sits at 40 gives 40.
// Returns null if nothing matches.
const qrv_config_field_t *qrv_config_find_aliased_field(const qrv_config_field_t *fields,
                                                        const qrv_config_field_t *alias,
                                                        size_t *p_alias_table_offset) noexcept
{
    const qrv_config_field_t *found;
    size_t offset;

    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        // Skipping the alias itself keeps it from matching its own offset.
        if ((field == alias) || qrv_config_is_alias(field)) {
            continue;
        }
        if (qrv_config_is_table(field)) {
            /* relies on sub-records embedded at offset 0 of their table's record */
            found = qrv_config_find_aliased_field(qrv_config_sub_table(field), alias, &offset);
            if (found != nullptr) {
                *p_alias_table_offset = field->offset + offset;
                return found;
            }
        } else if (field->offset == alias->offset) {
            *p_alias_table_offset = 0;
            return field;
        }
    }
    return nullptr;
}

/* Prints each line of doc as a comment. */
static void qrv_config_print_doc(FILE *stream, const char *doc) noexcept
{
    // Empty lines are left out, and a last line without a newline is still printed.
    const char *line = doc;
    size_t len;

    while (*line != '\0') {
        // len stops at the next newline or at the end of the string.
        len = strcspn(line, "\n");
        if (len > 0) {
            fprintf(stream, "# %.*s\n", static_cast<int>(len), line);
        }
        line += len;
        if (*line == '\n') {
            ++line;
        }
    }
}

// field gives the printed name, while main_field gives the value, type and documentation; they
// differ only for an alias. opts must be the record that holds main_field. The line is written in
// the QRV_ variable form that qrv_config_apply_env_vars reads.
static void qrv_config_parser_print_field(FILE *stream, const void *opts,
                                          const qrv_config_field_t *field,
                                          const qrv_config_field_t *main_field,
                                          const char *table_prefix, unsigned flags) noexcept
{
    char value_buf[QRV_CONFIG_VALUE_BUF];
    char help[QRV_CONFIG_HELP_BUF];
    const void *var = qrv_config_field_ptr(opts, main_field->offset);
    char *value     = value_buf;
    char *heap      = nullptr;
    size_t size;

    // A writer that does not return 1 is taken to need more room than the 128-byte stack buffer.
    if (main_field->parser.write(value_buf, sizeof(value_buf), var,
                                 main_field->parser.arg) != 1) {
        /* a long value (a list, a path) is printed whole, never cut */
        for (size = 4096; size <= QRV_CONFIG_VALUE_LIMIT; size *= 2) {
            // Each try drops the previous buffer and asks for twice the size: 4096, 8192, and so
            // on up to QRV_CONFIG_VALUE_LIMIT.
            qrv_free(heap);
            heap = static_cast<char *>(qrv_malloc(size, "config print"));
            if (heap == nullptr) {
                break;
            }
            if (main_field->parser.write(heap, size, var, main_field->parser.arg) == 1) {
                value = heap;
                break;
            }
        }
        // If allocation failed or even the largest buffer was too small, a placeholder is printed
        // instead of the value.
        if (value != heap) {
            snprintf(value_buf, sizeof(value_buf), "<unprintable>");
        }
    }

    if (flags & QRV_CONFIG_PRINT_DOC) {
        main_field->parser.help(help, sizeof(help), main_field->parser.arg);
        fprintf(stream, "#\n");
        qrv_config_print_doc(stream, main_field->doc);
        fprintf(stream, "#\n");
        fprintf(stream, "# Value: %s\n", help);
        fprintf(stream, "#\n");
        if (field != main_field) {
            fprintf(stream, "# (alias of %s%s%s)\n", "QRV_", table_prefix, main_field->name);
        }
    }

    fprintf(stream, "%s%s%s=%s\n", "QRV_", table_prefix, field->name, value);

    if (flags & QRV_CONFIG_PRINT_DOC) {
        fprintf(stream, "\n");
    }
    // The heap buffer is freed only after the line is printed, because value may point into it.
    qrv_free(heap);
}

// Every option in nested tables prints under the name of its outermost table row. Alias rows are
// printed only with QRV_CONFIG_PRINT_HIDDEN. Their aliased row is looked up within the current
// table's rows.
static void qrv_config_parser_print_opts_recurs(FILE *stream, const void *opts,
                                                const qrv_config_field_t *fields,
                                                unsigned flags,
                                                const char *table_prefix) noexcept
{
    const qrv_config_field_t *main_field;
    size_t table_offset;

    for (const qrv_config_field_t *field = fields; field->name != nullptr; ++field) {
        if (qrv_config_is_table(field)) {
            /* every option prints under its outermost table's prefix */
            qrv_config_parser_print_opts_recurs(stream,
                                                qrv_config_field_ptr(opts, field->offset),
                                                qrv_config_sub_table(field), flags,
                                                (table_prefix != nullptr) ? table_prefix :
                                                                            field->name);
        } else if (qrv_config_is_alias(field)) {
            if (!(flags & QRV_CONFIG_PRINT_HIDDEN)) {
                continue;
            }
            main_field = qrv_config_find_aliased_field(fields, field, &table_offset);
            if (main_field == nullptr) {
                // An alias with no row at its offset is treated as a broken table and reported as
                // fatal.
                qrv_fatal("could not find aliased field of %s", field->name);
            }
            // table_offset selects the sub-record that holds the aliased row, so its value is read
            // from the right place.
            qrv_config_parser_print_field(stream, qrv_config_field_ptr(opts, table_offset),
                                          field, main_field,
                                          (table_prefix != nullptr) ? table_prefix : "",
                                          flags);
        } else {
            qrv_config_parser_print_field(stream, opts, field, field,
                                          (table_prefix != nullptr) ? table_prefix : "",
                                          flags);
        }
    }
}

// Prints every option as a QRV_ variable line, optionally framed by a title block and preceded by
// each option's documentation.
void qrv_config_parser_print_opts(FILE *stream, const char *title, const void *opts,
                                  const qrv_config_field_t *fields, unsigned flags) noexcept
{
    if (flags & QRV_CONFIG_PRINT_HEADER) {
        fprintf(stream, "\n");
        fprintf(stream, "#\n");
        fprintf(stream, "# %s\n", title);
        fprintf(stream, "#\n");
        fprintf(stream, "\n");
    }

    qrv_config_parser_print_opts_recurs(stream, opts, fields, flags, nullptr);

    if (flags & QRV_CONFIG_PRINT_HEADER) {
        fprintf(stream, "\n");
    }
}
