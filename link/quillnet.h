// The quillnet link core: the whole plain-function interface.
#ifndef QUILLNET_QUILLNET_H
#define QUILLNET_QUILLNET_H

#include "link/qn_adapter.h"
#include "link/qn_errors.h"
#include "link/qn_frame.h"
#include "link/qn_link.h"
#include "link/qn_pump.h"
#include "link/qn_rx.h"
#include "link/qn_rx_buffers.h"
#include "link/qn_tx.h"

#endif
