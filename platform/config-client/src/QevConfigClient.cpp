#include "config/QevConfigClient.h"

#include <atomic>

namespace zorv::config {
namespace {
std::atomic<bool>& WriteSwitch() {
    static std::atomic<bool> enabled{false};
    return enabled;
}
}  // namespace

void QevConfigClient::SetWriteEnabled(bool enable) { WriteSwitch().store(enable); }
bool QevConfigClient::IsWriteEnabled() { return WriteSwitch().load(); }

}  // namespace zorv::config
