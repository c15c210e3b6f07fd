// A connection core (ArmImpl) and its Arm against a threaded simulated controller behind a real
// medium: UDP on 127.0.0.1 or a pseudo-terminal pair read as a serial port at 115200 baud.
//
// UDP: the connection binds any free port and learns the controller from its first datagram, so
// the controller is joined to that port and started the moment the connection's transport has
// attached (from inside the handshake), and it sends one status at once. With `fault_proxy` the
// datagrams of both ways pass a UdpFaultProxy, whose faults the test sets at any time.
//
//   ArmSim f({.medium = SimMedium::kPty});
//   std::unique_ptr<Arm> arm = f.connect();   // the whole handshake; throws what it throws
//   f.sim.requests(OKP_ARM_RPC_home);
//
//   ArmSim::Options o;
//   o.fault_proxy = true;
//   ArmSim g(o);
//   g.proxy().set_delay(ProxyDirection::kToController, 30ms);
//
// The Arm must go before the fixture (its destructor releases the lease through the controller).
#ifndef VELTOR_TESTS_SUPPORT_ARM_SIM_H
#define VELTOR_TESTS_SUPPORT_ARM_SIM_H

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "sdk/arm.h"
#include "sdk/arm_impl.h"
#include "sdk/transport.h"
#include "tests/support/sim_controller.h"
#include "tests/support/sim_links.h"
#include "tests/support/udp_fault_proxy.h"

namespace veltor::test {

enum class SimMedium { kUdp, kPty };

inline const char* medium_name(SimMedium m) { return m == SimMedium::kUdp ? "Udp" : "Pty"; }

// Every remote call the controller has answered or refused, of all kinds.
inline uint64_t total_requests(const SimController& sim) {
    uint64_t n = 0;
    for (int r = 0; r < OKP_ARM_RPC_COUNT; ++r) n += sim.requests(r);
    return n;
}

// A transport that tells when it has attached: a UdpTransport whose attach, once it succeeded,
// calls `on_attached` with the port it bound. Without `pass_wake` the executor is not given the
// socket to wait on, so it sees datagrams only when it polls the socket (for benchmarks that set
// that against being woken by their arrival).
class AttachingUdpTransport final : public Transport {
public:
    AttachingUdpTransport(std::string host, std::function<void(uint16_t)> on_attached,
                          bool pass_wake = true)
        : inner_(host, 0, std::chrono::milliseconds(1000)),
          on_attached_(std::move(on_attached)),
          pass_wake_(pass_wake) {}

    bool send(const uint8_t* data, size_t length) override { return inner_.send(data, length); }
    void setReceiveCallback(TransportReceiveFn callback, void* user) override {
        inner_.setReceiveCallback(callback, user);
    }
    bool usesDirectQuillnet() const override { return true; }
    int attachQuillnet(qn_ctx& ctx, TransportWakeFn wake, void* user) override {
        const int rc = pass_wake_ ? inner_.attachQuillnet(ctx, wake, user)
                                  : inner_.attachQuillnet(ctx, &s_noWake, nullptr);
        if (rc == 0 && on_attached_) on_attached_(inner_.localPort());
        return rc;
    }
    int serviceQuillnet() override { return inner_.serviceQuillnet(); }
    void quiesceQuillnet() override { inner_.quiesceQuillnet(); }
    uint32_t quillnetDeadlineHint(uint32_t now) const override {
        return inner_.quillnetDeadlineHint(now);
    }
    // Without the wake the executor is not given the socket either: it polls it.
    int quillnetWaitDescriptor() override { return pass_wake_ ? inner_.quillnetWaitDescriptor() : -1; }
    void quillnetDescriptorReady() override { inner_.quillnetDescriptorReady(); }

    uint16_t localPort() const { return inner_.localPort(); }

private:
    static void s_noWake(void*) noexcept {}

    UdpTransport inner_;
    std::function<void(uint16_t)> on_attached_;
    bool pass_wake_;
};

// Runs arm.home() on a thread of its own, for a test that meanwhile plays the controller's part;
// what home threw is left in `thrown` (empty when it returned). Join the thread before reading it.
inline std::thread home_on_a_thread(Arm& arm, std::string& thrown) {
    return std::thread([&arm, &thrown] {
        try {
            arm.home();
        } catch (const std::exception& e) {
            thrown = e.what();
        }
    });
}

class ArmSim {
public:
    struct Options {
        SimMedium medium = SimMedium::kUdp;
        SimController::Options sim{};  // made threaded
        bool serve = true;             // false: no controller answers
        std::string usb_serial;        // what the connection is told the USB descriptor said
        bool fault_proxy = false;      // UDP: a UdpFaultProxy between connection and controller
    };

    ArmSim() : ArmSim(Options{}) {}
    explicit ArmSim(const Options& o) : options_(o), sim(threaded(o.sim)) {
        if (o.medium == SimMedium::kPty) {
            pty_ = std::make_unique<SimPtyLink>(sim);
            if (o.serve) sim.start();
        } else if (o.fault_proxy) {
            proxy_ = std::make_unique<UdpFaultProxy>();
        }
    }
    ~ArmSim() {
        udp_.reset();  // each link stops the controller first
        pty_.reset();
        proxy_.reset();
    }
    ArmSim(const ArmSim&) = delete;
    ArmSim& operator=(const ArmSim&) = delete;

    // A fresh transport to the controller; for UDP it starts the controller once attached.
    std::unique_ptr<Transport> transport() {
        if (options_.medium == SimMedium::kPty) {
            return std::make_unique<TessaryUSBTransport>(pty_->slave_path(), 115200);
        }
        return std::make_unique<AttachingUdpTransport>("127.0.0.1", [this](uint16_t port) {
            if (!options_.serve || udp_) return;
            if (proxy_) {
                proxy_->set_peer(ProxySide::kHost, port);
                port = proxy_->controller_port();
            }
            udp_ = std::make_unique<SimUdpLink>(sim, "127.0.0.1", "127.0.0.1", port);
            if (!udp_->ok()) return;
            if (proxy_) proxy_->set_peer(ProxySide::kController, udp_->port());
            sim.start();
            sim.send_status_now();  // the transport learns its peer from this first datagram
        });
    }

    std::shared_ptr<ArmImpl> connect_impl() {
        return std::make_shared<ArmImpl>(transport(), options_.usb_serial);
    }
    std::unique_ptr<Arm> connect() { return std::make_unique<Arm>(connect_impl()); }

    // The proxy of Options::fault_proxy (only with it).
    UdpFaultProxy& proxy() { return *proxy_; }

    // The pseudo-terminal's device path, for a serial:// URI (empty over UDP).
    std::string serial_path() const { return pty_ ? pty_->slave_path() : std::string(); }

    // The controller goes away: its thread stops and its medium closes.
    void vanish() {
        udp_.reset();
        pty_.reset();
        sim.stop();
    }

private:
    static SimController::Options threaded(SimController::Options o) {
        o.threaded = true;
        return o;
    }

    Options options_;

public:
    SimController sim;

private:
    std::unique_ptr<UdpFaultProxy> proxy_;
    std::unique_ptr<SimUdpLink> udp_;
    std::unique_ptr<SimPtyLink> pty_;
};

}  // namespace veltor::test

#endif
