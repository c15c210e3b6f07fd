// Latest-value slots: the newest value of one kind handed from one writer to one reader.
//
// Three equal buffers live in caller storage: the writer fills one, the reader holds one, and the
// third holds the latest published value. Publishing swaps the writer's buffer with the ready one,
// acquiring swaps the reader's buffer with it, so the writer never touches the buffer the reader
// holds and the reader never sees a torn value. Writer and reader share only the ready word
// (atomic exchange), the sequence stamps (ordered by that exchange) and the counters (atomic).
//
// One writer thread and one reader thread may run at once; init and reset must run alone.
#ifndef QUILLNET_QN_LATEST_H
#define QUILLNET_QN_LATEST_H

#include <stddef.h>
#include <stdint.h>

#include "qn_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QN_LATEST_TAG 0x514e4c54u
#define QN_LATEST_FRESH 0x80000000u  // ready-word bit: published and not yet acquired

typedef struct qn_latest_layout_t {
    size_t value_size;       // not 0
    size_t alignment;        // a power of two
    uint32_t sequence_base;  // the first published value carries sequence_base + 1
} qn_latest_layout_t;

typedef struct qn_latest_requirements_t {
    size_t storage_size;     // 3 * stride
    size_t stride;           // value_size rounded up to the alignment
    uint32_t buffer_count;   // 3
} qn_latest_requirements_t;

typedef struct qn_latest_storage_t {
    uint8_t* data;
    size_t size;
} qn_latest_storage_t;

// A plain record in caller memory. Fields marked (atomic) are only touched through atomic
// operations; the writer's and the reader's fields belong to their side alone. Each side's fields,
// the shared hand-over fields and each counter sit on cache lines of their own, so that a writer
// and a reader running flat out do not slow each other down through false sharing.
#define QN_LATEST_LINE 64
typedef struct qn_latest_t {
    uint32_t tag;            // QN_LATEST_TAG once initialised (atomic)
    uint8_t* storage;
    size_t value_size;
    size_t stride;
    alignas(QN_LATEST_LINE) uint32_t writer_index;  // writer side
    uint32_t write_claim_id;
    uint8_t write_open;
    alignas(QN_LATEST_LINE) uint32_t reader_index;  // reader side
    uint32_t read_id;
    uint8_t read_open;
    alignas(QN_LATEST_LINE) uint32_t stamps[3];  // written before the publishing exchange, read
                                                 // after the acquiring one
    uint32_t ready;          // (atomic) buffer index in bits 1-0, QN_LATEST_FRESH while fresh
    uint32_t sequence;       // (atomic) last published sequence
    // (atomic, saturating) counters; published and overwritten belong to the writer, acquired and
    // empty to the reader, refused to both.
    alignas(QN_LATEST_LINE) uint32_t published;
    alignas(QN_LATEST_LINE) uint32_t acquired;
    alignas(QN_LATEST_LINE) uint32_t overwritten;
    alignas(QN_LATEST_LINE) uint32_t empty;
    alignas(QN_LATEST_LINE) uint32_t resets;
    uint32_t refused;
} qn_latest_t;

typedef struct qn_latest_write_t {
    uint8_t* data;
    size_t size;
    uint32_t claim_id;
    uint32_t index;
} qn_latest_write_t;

typedef struct qn_latest_read_t {
    const uint8_t* data;
    size_t size;
    uint32_t sequence;
    uint32_t read_id;
    uint32_t index;
} qn_latest_read_t;

typedef struct qn_latest_stats_t {
    uint32_t sequence;
    uint32_t published;
    uint32_t acquired;
    uint32_t overwritten;
    uint32_t empty;
    uint32_t resets;
    uint32_t refused;
} qn_latest_stats_t;

int qn_latest_requirements(const qn_latest_layout_t* layout, qn_latest_requirements_t* out);
int qn_latest_init(qn_latest_t* slot, const qn_latest_layout_t* layout,
                   const qn_latest_storage_t* storage);

// Writer side.
int qn_latest_write_claim(qn_latest_t* slot, qn_latest_write_t* out);
int qn_latest_write_publish(qn_latest_t* slot, const qn_latest_write_t* handle);
int qn_latest_write_abort(qn_latest_t* slot, const qn_latest_write_t* handle);

// Reader side. Acquire returns -13 when nothing new was published since the last acquire.
int qn_latest_read_acquire(qn_latest_t* slot, qn_latest_read_t* out);
int qn_latest_read_release(qn_latest_t* slot, const qn_latest_read_t* handle);

int qn_latest_reset(qn_latest_t* slot);
int qn_latest_get_stats(const qn_latest_t* slot, qn_latest_stats_t* out);

#ifdef __cplusplus
}
#endif

#endif
