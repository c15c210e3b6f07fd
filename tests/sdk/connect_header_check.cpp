// The connect header on its own: nothing before it, and its roads instantiated here, where no
// other header has completed the types they handle. Compiling this file is the check.
#include "sdk/connect.h"

namespace veltor::detail {
namespace {

struct NeverOpens {
  std::unique_ptr<int> operator()(std::unique_ptr<Transport>&&, const std::string&) const {
    return nullptr;
  }
};

}  // namespace

template ConnectionOf<NeverOpens> openDescriptor(const DeviceDescriptor&, ArmConnectReport&,
                                                 NeverOpens&);
template ConnectionOf<NeverOpens> connectSelector(const DeviceSelector&, ArmConnectReport&,
                                                  NeverOpens&);
template ConnectionOf<NeverOpens> createFromUri(const std::string&, NeverOpens&);

}  // namespace veltor::detail
