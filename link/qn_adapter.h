// The counters every link adapter reports (serial, USB bulk, UDP); each adapter says what it
// counts in each field.
#ifndef QUILLNET_QN_ADAPTER_H
#define QUILLNET_QN_ADAPTER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qn_adapter_stats {
    uint64_t rx_units;
    uint64_t rx_bytes;
    uint64_t rx_no_space;   // receptions that found no room in the link core's receive storage
    uint64_t tx_submitted;
    uint64_t tx_bytes;
    uint64_t tx_completed;
    uint64_t wakeups;
    uint64_t service_calls;
    uint64_t errors;
    bool started;
    bool rx_stalled;
    bool tx_busy;
} qn_adapter_stats;

#ifdef __cplusplus
}
#endif

#endif
