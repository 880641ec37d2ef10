/* Smallest program that links libqrv: prints the library's error text table. */
#include <stdio.h>

#include <qrv/api/qrv_def.h>

int main(void)
{
    printf("libqrv: %s\n", qrv_error_string(QRV_OK));
    return 0;
}
