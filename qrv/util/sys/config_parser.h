// Minimal interface; extended by its owner.
#ifndef QRV_UTIL_SYS_CONFIG_PARSER_H_
#define QRV_UTIL_SYS_CONFIG_PARSER_H_

#include <qrv/api/qrv_def.h>

QRV_BEGIN_C_DECLS

/* One row of an option table; a row with a null name ends the table. */
typedef struct qrv_config_field {
    const char *name;
} qrv_config_field_t;

/* Deep copy of an option record; the copy is released with
 * qrv_config_parser_release_opts. */
qrv_error_t qrv_config_parser_clone_opts(const void *src, void *dst,
                                         qrv_config_field_t *fields) QRV_NOEXCEPT;
void qrv_config_parser_release_opts(void *opts, qrv_config_field_t *fields) QRV_NOEXCEPT;

QRV_API extern qrv_config_field_t qrv_context_opts_table[];

QRV_END_C_DECLS

#endif
