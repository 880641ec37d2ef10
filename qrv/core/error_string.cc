// Texts of the error codes.
#include <qrv/api/qrv_def.h>

#include <iterator>

// Turns an error code into a fixed message by using the code as an index into this array. The
// static_assert below keeps the array exactly one entry longer than the last real code, so every
// code below QRV_ERR_LAST has its own text.
static const char *const qrv_error_texts[] = {
    "Success",
    "No pending message",
    "Operation cannot be completed without blocking",
    "Input/output error",
    "Out of memory",
    "Invalid parameter",
    "Destination is unreachable",
    "Address not valid",
    "Function not implemented",
    "Message truncated",
    "No progress",
    "Provided buffer is too small",
    "No such element",
    "Failed to connect some of the requested endpoints",
    "No such device",
    "Device is busy",
    "Request canceled",
    "Shared memory error",
    "Element already exists",
    "Index out of range",
    "Operation timed out",
    "User-defined limit was reached",
    "Unsupported operation",
    "",   /* QRV_ERR_LAST: never returned */
};
static_assert(std::size(qrv_error_texts) == QRV_ERR_LAST + 1);

const char *qrv_error_string(qrv_error_t error) noexcept
{
    int code = static_cast<int>(error);

    // Codes below QRV_OK, and QRV_ERR_LAST itself, get the generic text instead of indexing the
    // array.
    if ((code < QRV_OK) || (code >= QRV_ERR_LAST)) {
        return "Unknown error";
    }
    return qrv_error_texts[code];
}
