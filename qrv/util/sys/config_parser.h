/*
 * Option tables: a plain option record is described by an array of rows,
 * each naming one option, its default text, its documentation, where its
 * value sits in the record and the value type that reads, prints, copies and
 * releases it. Rows whose type is a table nest a sub-record.
 */
#ifndef QRV_UTIL_SYS_CONFIG_PARSER_H_
#define QRV_UTIL_SYS_CONFIG_PARSER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <qrv/api/qrv_def.h>
#include <qrv/api/qrv_config.h>

/* Gives the declarations below C linkage when the header is built as C++. */
QRV_BEGIN_C_DECLS

/* Most elements an array option takes from one text. */
#define QRV_CONFIG_ARRAY_MAX        128

/* Longest environment variable name the parser builds. */
#define QRV_CONFIG_MAX_NAME         255

/* Port-spec wildcards: stored in place of the device name pointer. */
#define QRV_IB_CFG_DEVICE_NAME_ANY  ((char *)(uintptr_t)255)  /* "*" */
#define QRV_IB_CFG_DEVICE_NAME_AUTO ((char *)(uintptr_t)254)  /* "?" */
#define QRV_IB_CFG_PORT_ANY         0xffffu
#define QRV_IB_CFG_PORT_AUTO        0xfffeu

typedef enum {
    /* QRV_NO and QRV_YES equal 0 and 1, so a ternary value tests like a bool; QRV_TRY is the third
       state. */
    QRV_NO  = 0,
    QRV_YES = 1,
    QRV_TRY = 2
} qrv_ternary_value_t;

/* One value type. read and write return 1 on success. */
typedef struct qrv_config_parser {
    /* Parses text into the value at dest; only a return of 1 counts as success. */
    int         (*read)(const char *buf, void *dest, const void *arg);
    /* Prints the value into at most max bytes. qrv_config_parser_print_field takes any result
       other than 1 as a sign that the buffer was too small. */
    int         (*write)(char *buf, size_t max, const void *src, const void *arg);
    /* Makes a deep copy, so that dest owns its own copy of anything the value points to. */
    qrv_error_t (*clone)(const void *src, void *dest, const void *arg);
    /* Frees what the value owns. Types that own nothing use qrv_config_release_nop. */
    void        (*release)(void *ptr, const void *arg);
    /* Writes a short description of the accepted format, used in error messages and printed
       documentation. */
    void        (*help)(char *buf, size_t max, const void *arg);
    /* Passed to every callback: a description string for generic help, a names list for enums and
       bitmaps, a qrv_config_array_t for arrays, and the sub-table's rows for tables. */
    const void  *arg;
} qrv_config_parser_t;

/* One table row; a row with a null name ends the table. */
typedef struct qrv_config_field {
    /* Also the suffix of the variable name built from the prefixes. */
    const char          *name;
    /* Text parsed by qrv_config_parser_set_default_values; for a table row, it is parsed as pairs
       over the sub-table's defaults. */
    const char          *dfl_value;   /* null: alias of the row at the same offset */
    /* Printed one comment line per text line. */
    const char          *doc;
    /* Byte offset of the value in the record (for a table row, of the sub-record). */
    uint64_t            offset;
    qrv_config_parser_t parser;
} qrv_config_field_t;

/* arg of an array type */
typedef struct qrv_config_array {
    /* Byte size of each element stored in data. */
    uint64_t            elem_size;
    /* Type used to read, print, copy and release each element. */
    qrv_config_parser_t parser;
} qrv_config_array_t;

/* Value of an array option. */
typedef struct qrv_config_array_field {
    /* Holds count elements of the array type's elem_size each. */
    void     *data;
    unsigned count;
} qrv_config_array_field_t;

QRV_API extern const char *qrv_signal_names[];

/* Value types */
QRV_API int qrv_config_sscanf_string(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
/* Strings are stored as a char pointer; the descriptor pairs them with their own clone and
   release. */
QRV_API int qrv_config_sprintf_string(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_string(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_release_string(void *ptr, const void *arg) QRV_NOEXCEPT;

/* Types without their own clone reuse the clone for their storage width, as the descriptors below
   show. */
QRV_API int qrv_config_sscanf_int(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_int(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_int(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;

QRV_API int qrv_config_sscanf_uint(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_uint(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_uint(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;

QRV_API int qrv_config_sscanf_ulong(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_ulong(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_ulong(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;

QRV_API int qrv_config_sscanf_double(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_double(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_double(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;

/* Stored in an int: its descriptor uses qrv_config_clone_int, and updates size it as int. */
QRV_API int qrv_config_sscanf_bool(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_bool(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* Holds a qrv_ternary_value_t in an int. */
QRV_API int qrv_config_sscanf_ternary(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_ternary(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* arg is the list of names, and the value is stored as unsigned. */
QRV_API int qrv_config_sscanf_enum(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_enum(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_help_enum(char *buf, size_t max, const void *arg) QRV_NOEXCEPT;

/* Stored as unsigned, with its names list in arg. */
QRV_API int qrv_config_sscanf_bitmap(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_bitmap(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_help_bitmap(char *buf, size_t max, const void *arg) QRV_NOEXCEPT;

/* Stored as unsigned; its help text describes the input as a bit count. */
QRV_API int qrv_config_sscanf_bitmask(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_bitmask(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* Stored as a double. */
QRV_API int qrv_config_sscanf_time(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_time(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* Stored as an int, read from a number or a SIG-prefixed name. */
QRV_API int qrv_config_sscanf_signo(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_signo(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* Stored as unsigned long. */
QRV_API int qrv_config_sscanf_memunits(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_memunits(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;

/* The value is a qrv_ib_port_spec_t. It has its own clone and release because it holds a device
   name pointer. */
QRV_API int qrv_config_sscanf_port_spec(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_port_spec(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_port_spec(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_release_port_spec(void *ptr, const void *arg) QRV_NOEXCEPT;

/* The value is a qrv_config_array_field_t, and arg points to its qrv_config_array_t. */
QRV_API int qrv_config_sscanf_array(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API int qrv_config_sprintf_array(char *buf, size_t max, const void *src, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_array(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_release_array(void *ptr, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_help_array(char *buf, size_t max, const void *arg) QRV_NOEXCEPT;

/* Applies pairs to a sub-record. There is no writer, and qrv_config_sscanf_table is how a row is
   recognized as a table. */
QRV_API int qrv_config_sscanf_table(const char *buf, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API qrv_error_t qrv_config_clone_table(const void *src, void *dest, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_release_table(void *ptr, const void *arg) QRV_NOEXCEPT;
QRV_API void qrv_config_help_table(char *buf, size_t max, const void *arg) QRV_NOEXCEPT;

/* Release for values that own nothing. */
QRV_API void qrv_config_release_nop(void *ptr, const void *arg) QRV_NOEXCEPT;
/* Help for types whose arg is a description string. */
QRV_API void qrv_config_help_generic(char *buf, size_t max, const void *arg) QRV_NOEXCEPT;

/* Array element types used by the option tables. */
QRV_API extern const qrv_config_array_t qrv_array_signo;
/* Element descriptors for array options built with QRV_CONFIG_TYPE_ARRAY. */
QRV_API extern const qrv_config_array_t qrv_array_port_spec;
QRV_API extern const qrv_config_array_t qrv_array_path_bits;
QRV_API extern const qrv_config_array_t qrv_array_alloc_spec;

/* Record operations */
QRV_API qrv_error_t qrv_config_parser_set_default_values(void *opts,
                                                         const qrv_config_field_t *fields) QRV_NOEXCEPT;
/* Applies defaults and then the environment to a record the caller provides. */
QRV_API qrv_error_t qrv_config_parser_fill_opts(void *opts, const qrv_config_field_t *fields,
                                                const char *user_prefix) QRV_NOEXCEPT;
/* Allocates, fills and hands back a new record; the caller releases it with
   qrv_config_parser_release_opts and frees it. */
QRV_API qrv_error_t qrv_config_parser_read_opts(const qrv_config_field_t *fields, size_t size,
                                                const char *user_prefix, void **optsp) QRV_NOEXCEPT;
/* Returns QRV_ERR_NO_ELEM when no row, at any depth, has the name. */
QRV_API qrv_error_t qrv_config_parser_set_value(void *opts, const qrv_config_field_t *fields,
                                                const char *name, const char *value) QRV_NOEXCEPT;
/* Looks up top-level rows only; a table row gives QRV_ERR_UNSUPPORTED. */
QRV_API qrv_error_t qrv_config_parser_get_value(void *opts, const qrv_config_field_t *fields,
                                                const char *name, char *value,
                                                size_t max) QRV_NOEXCEPT;
/* On failure, rows cloned before the failing one remain in dst. */
QRV_API qrv_error_t qrv_config_parser_clone_opts(const void *src, void *dst,
                                                 const qrv_config_field_t *fields) QRV_NOEXCEPT;
/* Leaves alias rows alone, since their storage belongs to another row. */
QRV_API void qrv_config_parser_release_opts(void *opts, const qrv_config_field_t *fields) QRV_NOEXCEPT;
/* flags take QRV_CONFIG_PRINT_HEADER, QRV_CONFIG_PRINT_DOC and QRV_CONFIG_PRINT_HIDDEN. */
QRV_API void qrv_config_parser_print_opts(FILE *stream, const char *title, const void *opts,
                                          const qrv_config_field_t *fields,
                                          unsigned flags) QRV_NOEXCEPT;

/* Internal steps, visible for the table reader and tests. */
qrv_error_t qrv_config_parser_parse_field(const qrv_config_field_t *field, const char *value,
                                          void *var) QRV_NOEXCEPT;
/* prefix starts every variable name, table_prefix follows it, and recurse controls descent into
   tables. */
qrv_error_t qrv_config_apply_env_vars(void *opts, const qrv_config_field_t *fields,
                                      const char *prefix, const char *table_prefix,
                                      int recurse) QRV_NOEXCEPT;
/* Returns QRV_ERR_NO_ELEM on a miss, so that callers can go on searching. */
qrv_error_t qrv_config_parser_set_value_internal(void *opts, const qrv_config_field_t *fields,
                                                 const char *name, const char *value,
                                                 const char *table_prefix,
                                                 int recurse) QRV_NOEXCEPT;
/* Sets *p_alias_table_offset only when it returns a row. */
const qrv_config_field_t *qrv_config_find_aliased_field(const qrv_config_field_t *fields,
                                                        const qrv_config_field_t *alias,
                                                        size_t *p_alias_table_offset) QRV_NOEXCEPT;

/* Closes the C linkage block opened above. */
QRV_END_C_DECLS

/* Type descriptors for table rows. */
#define QRV_CONFIG_TYPE_STRING   {qrv_config_sscanf_string, qrv_config_sprintf_string, \
                                  qrv_config_clone_string, qrv_config_release_string, \
                                  qrv_config_help_generic, "string"}
#define QRV_CONFIG_TYPE_INT      {qrv_config_sscanf_int, qrv_config_sprintf_int, \
                                  qrv_config_clone_int, qrv_config_release_nop, \
                                  qrv_config_help_generic, "integer"}
#define QRV_CONFIG_TYPE_UINT     {qrv_config_sscanf_uint, qrv_config_sprintf_uint, \
                                  qrv_config_clone_uint, qrv_config_release_nop, \
                                  qrv_config_help_generic, "unsigned"}
#define QRV_CONFIG_TYPE_ULONG    {qrv_config_sscanf_ulong, qrv_config_sprintf_ulong, \
                                  qrv_config_clone_ulong, qrv_config_release_nop, \
                                  qrv_config_help_generic, "unsigned long"}
#define QRV_CONFIG_TYPE_DOUBLE   {qrv_config_sscanf_double, qrv_config_sprintf_double, \
                                  qrv_config_clone_double, qrv_config_release_nop, \
                                  qrv_config_help_generic, "floating point number"}
#define QRV_CONFIG_TYPE_BOOL     {qrv_config_sscanf_bool, qrv_config_sprintf_bool, \
                                  qrv_config_clone_int, qrv_config_release_nop, \
                                  qrv_config_help_generic, "<y|n>"}
#define QRV_CONFIG_TYPE_TERNARY  {qrv_config_sscanf_ternary, qrv_config_sprintf_ternary, \
                                  qrv_config_clone_int, qrv_config_release_nop, \
                                  qrv_config_help_generic, "<yes|no|try>"}
#define QRV_CONFIG_TYPE_ENUM(_names) \
                                 {qrv_config_sscanf_enum, qrv_config_sprintf_enum, \
                                  qrv_config_clone_uint, qrv_config_release_nop, \
                                  qrv_config_help_enum, (_names)}
#define QRV_CONFIG_TYPE_BITMAP(_names) \
                                 {qrv_config_sscanf_bitmap, qrv_config_sprintf_bitmap, \
                                  qrv_config_clone_uint, qrv_config_release_nop, \
                                  qrv_config_help_bitmap, (_names)}
#define QRV_CONFIG_TYPE_BITMASK  {qrv_config_sscanf_bitmask, qrv_config_sprintf_bitmask, \
                                  qrv_config_clone_uint, qrv_config_release_nop, \
                                  qrv_config_help_generic, "bit count"}
#define QRV_CONFIG_TYPE_TIME     {qrv_config_sscanf_time, qrv_config_sprintf_time, \
                                  qrv_config_clone_double, qrv_config_release_nop, \
                                  qrv_config_help_generic, "time value: <number>[s|us|ms|ns]"}
#define QRV_CONFIG_TYPE_SIGNAL   {qrv_config_sscanf_signo, qrv_config_sprintf_signo, \
                                  qrv_config_clone_int, qrv_config_release_nop, \
                                  qrv_config_help_generic, "system signal (number or SIGxxx)"}
#define QRV_CONFIG_TYPE_MEMUNITS {qrv_config_sscanf_memunits, qrv_config_sprintf_memunits, \
                                  qrv_config_clone_ulong, qrv_config_release_nop, \
                                  qrv_config_help_generic, \
                                  "memory units: <number>[b|kb|mb|gb], or \"inf\""}
#define QRV_CONFIG_TYPE_PORT_SPEC \
                                 {qrv_config_sscanf_port_spec, qrv_config_sprintf_port_spec, \
                                  qrv_config_clone_port_spec, qrv_config_release_port_spec, \
                                  qrv_config_help_generic, "IB port: <device>:<port_num>"}
#define QRV_CONFIG_TYPE_ARRAY(_array) \
                                 {qrv_config_sscanf_array, qrv_config_sprintf_array, \
                                  qrv_config_clone_array, qrv_config_release_array, \
                                  qrv_config_help_array, &(_array)}
#define QRV_CONFIG_TYPE_TABLE(_table) \
                                 {qrv_config_sscanf_table, NULL, \
                                  qrv_config_clone_table, qrv_config_release_table, \
                                  qrv_config_help_table, (_table)}

#endif
