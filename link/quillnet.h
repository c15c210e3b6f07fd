// The quillnet link core: the whole plain-function interface.
#ifndef QUILLNET_QUILLNET_H
#define QUILLNET_QUILLNET_H

#include "qn_adapter.h"
#include "qn_errors.h"
#include "qn_frame.h"
#include "qn_link.h"
#include "qn_pump.h"
#include "qn_rx.h"
#include "qn_rx_buffers.h"
#include "qn_tx.h"

#endif
