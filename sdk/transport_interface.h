// The physical link to a controller, as the connection core sees it: the interface every
// transport implements (the three of the kit are in transport.h). Kept apart from them so that a
// header naming only the interface pulls in no device library.
//
// Connection state codes of connectionState(): 0 not reported, 1 connected, 2 disconnected,
// 3 reconnecting, 4 closed. (These are the transport's own numbers, not ArmConnectionState's.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

struct qn_ctx;

namespace veltor {

using TransportWakeFn = void (*)(void* user) noexcept;
using TransportReceiveFn = void (*)(void* user, const uint8_t* data, size_t length);

class Transport {
public:
  virtual ~Transport() = default;

  virtual bool send(const uint8_t* data, size_t length) = 0;
  virtual void setReceiveCallback(TransportReceiveFn callback, void* user) = 0;

  virtual bool usesDirectQuillnet() const { return false; }
  // Link-core codes: 0, -33 wrong state, -38 the device could not be opened; -3 unsupported.
  virtual int attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user);
  // Executor thread: one service step of the adapter.
  virtual int serviceQuillnet();
  // Executor thread, once at shutdown: closes the device and frees the adapter.
  virtual void quiesceQuillnet() {}
  virtual uint32_t quillnetDeadlineHint(uint32_t now) const;
  virtual std::error_code lastError() const { return std::error_code(0, std::system_category()); }
  virtual int connectionState() const { return 0; }
  // Owner thread, once attached: a descriptor the executor waits on for the transport's input
  // (it then reports readiness through quillnetDescriptorReady), or -1 for a transport whose own
  // thread wakes the executor.
  virtual int quillnetWaitDescriptor() { return -1; }
  // Executor thread: its wait found the descriptor readable.
  virtual void quillnetDescriptorReady() {}
};

}  // namespace veltor
