#!/usr/bin/env bash
# Checks what the package's shared libraries in LIBDIR export: the link core its qn_ functions,
# the protocol its okp_arm_ functions and every message's functions, the model and the SDK their
# public classes and functions, each under its plain name; and that nothing else shows, so none of
# the internals (veltor::detail, the connection core, the transports, the host executor, the
# serial and USB libraries, Asio, the standard library's instantiations) leaks.
#
#   tests/package/check-exports.sh LIBDIR
set -euo pipefail
libdir=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
failed=0

exports() { nm -D --defined-only "$libdir/$1" | awk '{print $3}' | c++filt | sort -u; }

# require LIB NAME...: each NAME (a demangled name up to its parameter list) is exported.
require() {
  local lib=$1 list
  shift
  list=$(exports "$lib")
  for name in "$@"; do
    if ! grep -qxF -- "$name" <<<"$list" && ! grep -qF -- "$name(" <<<"$list"; then
      echo "$lib does not export $name" >&2
      failed=1
    fi
  done
}

# only LIB REGEX: every exported name matches REGEX.
only() {
  local stray
  stray=$(exports "$1" | grep -vE -- "$2" || true)
  if [ -n "$stray" ]; then
    echo "$1 exports names outside its interface:" >&2
    head -20 <<<"$stray" >&2
    failed=1
  fi
}

# The message names, as the catalogue declares them.
messages=$(sed -nE 's/^OKP_ARM_MESSAGE\([0-9]+, *([a-z0-9_]+),.*/\1/p' "$root/protocol/okp_arm_catalogue.def" | paste -sd '|')
[ -n "$messages" ] || { echo "no messages found in the catalogue" >&2; exit 1; }

only libquillnet.so '^qn_[a-z0-9_]+$'
require libquillnet.so qn_init qn_config_requirements qn_cobs_encode qn_send_reliable qn_poll \
  qn_rpc_client_begin qn_latest_requirements qn_outbox_init qn_rpc_err_str

only libokp_arm.so "^(okp_arm_[a-z0-9_]+|(${messages})_[a-z_]+)\$"
require libokp_arm.so okp_arm_runtime_init okp_arm_runtime_requirements okp_arm_runtime_dispatch_event \
  okp_arm_joint_mit_command_send okp_arm_runtime_result_str okp_arm_runtime_init_issue_str \
  joint_mit_command_encode joint_mit_command_decode arm_status_decode \
  acquire_control_lease_request_value_encode

only libveltor_model.so '^veltor::Model<veltor::SkelmoreTraits>::'
require libveltor_model.so 'veltor::Model<veltor::SkelmoreTraits>::fk' \
  'veltor::Model<veltor::SkelmoreTraits>::coriolis'

only libveltor.so '^((typeinfo|typeinfo name|vtable) for )?veltor::'
if exports libveltor.so |
    grep -E '^(.* for )?veltor::(detail|ArmImpl|Transport|UdpTransport|TessaryUSBTransport|TessaryBulkTransport)(::|$)'; then
  echo "libveltor.so exports internals (above)" >&2
  failed=1
fi
require libveltor.so veltor::Arm::create veltor::Arm::connect veltor::Arm::readOnce \
  veltor::Arm::startJointMITControl veltor::Arm::~Arm veltor::Gripper::readOnce \
  veltor::ArmControl::receiveHz veltor::DeviceSelector::bySerial veltor::discoverDevices \
  veltor::waitForDevice veltor::armConnectionErrorMessage veltor::resolveUsbBulkDevice \
  'typeinfo for veltor::Exception' 'typeinfo for veltor::CommandException' \
  'typeinfo for veltor::NetworkException'

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "exports of the shared libraries in $libdir: as expected"
