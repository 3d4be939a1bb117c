// Test helper: a handler installed once for the whole test program that
// keeps every item it receives, or forwards them to another handler.
#pragma once

#include "qlog/logger.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qlog_testing {

struct Captured {
  std::string mesg;
  qlog::Attrs attrs;
  std::string text;  // the item as Flush writes it
};

class CaptureHandler final : public qlog::Handler {
 public:
  void Emit(qlog::LogItem& item) noexcept override {
    std::lock_guard lock(mu_);
    if (forward_) {
      forward_->Emit(item);
      return;
    }
    items_.push_back({item.Mesg, item.Attr, item.Render()});
  }

  std::vector<Captured> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  void Sync() noexcept override {
    std::lock_guard lock(mu_);
    if (forward_) forward_->Sync();
  }

  // Empties the capture and forwards from now on to `forward`; the handler
  // forwarded to so far is synced first, so that its files are complete.
  void Reset(std::shared_ptr<qlog::Handler> forward = nullptr) {
    std::lock_guard lock(mu_);
    if (forward_) forward_->Sync();
    items_.clear();
    forward_ = std::move(forward);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Captured> items_;
  std::shared_ptr<qlog::Handler> forward_;
};

// The capture handler, installed (again, should something have replaced
// it) and emptied.
inline CaptureHandler& Capture() {
  static const std::shared_ptr<CaptureHandler> handler = std::make_shared<CaptureHandler>();
  qlog::Setup(handler, nullptr);
  handler->Reset();
  return *handler;
}

}  // namespace qlog_testing
