// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <unistd.h>

class engine_descriptor {
  public:
    engine_descriptor() = default;
    explicit engine_descriptor(int fd) : fd_(fd) {}
    ~engine_descriptor() { reset(); }
    engine_descriptor(const engine_descriptor &) = delete;
    engine_descriptor &operator=(const engine_descriptor &) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
