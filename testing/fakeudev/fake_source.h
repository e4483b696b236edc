// A source of device events for tests of udev::Monitor users: events handed out in order, its
// descriptor readable while any is queued. A queued empty entry stands for a message that the
// reader drops. Thread-safe: tests push from their own thread while the monitor's reader takes.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/pkg/utils/udev/udev.h"
#include "lib/fs/fd.h"

namespace tolvo::testing::fakeudev {

class FakeSource final : public udev::EventSource {
 public:
  FakeSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Fd() const override { return fd_.Get(); }
  std::optional<udev::Event> Receive() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      ++empty_receives_;
      return std::nullopt;
    }
    auto e = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.empty()) {
      uint64_t v;
      (void)!::read(fd_.Get(), &v, sizeof v);
    }
    return e;
  }
  void Push(std::optional<udev::Event> e) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(e));
    const uint64_t one = 1;
    (void)!::write(fd_.Get(), &one, sizeof one);
  }
  int EmptyReceives() {
    std::lock_guard lock(mu_);
    return empty_receives_;
  }

 private:
  lib::fs::UniqueFd fd_;
  std::mutex mu_;
  std::deque<std::optional<udev::Event>> queue_;
  int empty_receives_ = 0;
};

}  // namespace tolvo::testing::fakeudev
