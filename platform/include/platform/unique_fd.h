// An owned file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

class bv_unique_fd {
  public:
    bv_unique_fd() = default;
    explicit bv_unique_fd(int fd) noexcept : fd_(fd) {}
    ~bv_unique_fd() { reset(); }
    bv_unique_fd(bv_unique_fd &&other) noexcept : fd_(other.release()) {}
    bv_unique_fd &operator=(bv_unique_fd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    bv_unique_fd(const bv_unique_fd &) = delete;
    bv_unique_fd &operator=(const bv_unique_fd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (never retried: Linux has released it even
    // when close reports EINTR) and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
