// Deferred work of a receive-loop pass.
#include "channel/receive_pass.h"

#include <cstddef>

namespace norv::detail {
namespace {

thread_local ReceivePass* t_open_pass = nullptr;

}  // namespace

ReceivePass* ReceivePass::Current() {
    return t_open_pass;
}

void ReceivePass::Open() {
    fullRead_ = false;
    outer_ = t_open_pass;
    t_open_pass = this;
}

void ReceivePass::Close() {
    RunDeferred();
    t_open_pass = outer_;
    outer_ = nullptr;
}

void ReceivePass::RunDeferred() {
    // Work may defer more work; indices stay valid while the vector grows.
    for (std::size_t i = 0; i < deferred_.size(); ++i) {
        Item item = deferred_[i];
        item.work(item.context);
    }
    deferred_.clear();
    fullRead_ = false;
}

}  // namespace norv::detail
