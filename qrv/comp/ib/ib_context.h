/* The "ib" component's private area in every context (see ib.h). */
#ifndef QRV_COMP_IB_IB_CONTEXT_H_
#define QRV_COMP_IB_IB_CONTEXT_H_

#include "qrv/comp/ib/ib.h"

#endif
