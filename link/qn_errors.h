// Result codes of the quillnet link core.
//
// Every link-core function returns 0 on success or one of these negative codes. The numbers are
// part of the exported interface: callers, adapters and the arm protocol compare against them.
#ifndef QUILLNET_QN_ERRORS_H
#define QUILLNET_QN_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

enum qn_result_code {
    QN_OK = 0,
    QN_ERR_ARG = -1,           // bad argument: null pointer, value out of range, invalid configuration
    QN_ERR_NOT_INIT = -2,      // not initialised or open, no sink, structure without storage
    QN_ERR_MODE = -3,          // wrong framing for the operation; frame with code 3 or unknown kind
    QN_ERR_TOO_SMALL = -11,    // buffer or destination too small
    QN_ERR_DEST_SMALL = -12,   // destination too small for an outbox item
    QN_ERR_NOTHING = -13,      // nothing available
    QN_ERR_MALFORMED = -20,    // malformed frame, header or length-prefixed unit
    QN_ERR_COBS = -21,         // malformed COBS data
    QN_ERR_CRC = -22,          // CRC mismatch
    QN_ERR_PAYLOAD_LEN = -23,  // payload length above 2048
    QN_ERR_BUSY = -30,         // transmit slot or claim in use
    QN_ERR_NO_ACK = -31,       // no acknowledgement after every retransmission
    QN_ERR_STATE = -33,        // wrong state, stale handle, sequence numbers exhausted
    QN_ERR_NO_ROOM = -34,      // receive storage full, received event outstanding, random not ready
    QN_ERR_OCCUPIED = -35,     // event or acknowledgement pending, counter exhausted
    QN_ERR_UNKNOWN_ID = -36,   // unknown transmission id, claim or sink token
    QN_ERR_TOO_LONG = -37,     // payload, frame or unit too long
    QN_ERR_LINK = -38,         // sink refused, write failed, platform call failed
    QN_ERR_CANCELLED = -39,    // cancelled
    QN_ERR_VERSION = -40,      // unsupported frame version
    QN_ERR_REENTERED = -41     // called from inside the sink or an endpoint step
};

#ifdef __cplusplus
}
#endif

#endif
