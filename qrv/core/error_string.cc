#include <qrv/api/qrv_def.h>

const char *qrv_error_string(qrv_error_t error) noexcept
{
    return (error == QRV_OK) ? "Success" : "Unknown error";
}
