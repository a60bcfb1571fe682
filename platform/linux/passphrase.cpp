// The terminal password prompt: /dev/tty with echo off through termios, in
// the way readpassphrase(3) works on the BSDs, with the line read byte by
// byte so that its length is not bounded by the terminal's line buffer.
#include "platform/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/errors.h"

namespace {

// The signals that would otherwise leave the terminal without echo.
constexpr int kWatched[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                            SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kSignalSlots = 65;

// Set by the handler, read after the terminal has been restored. A prompt
// runs on one thread at a time, as readpassphrase does.
volatile sig_atomic_t g_arrived[kSignalSlots];

extern "C" void note_signal(int signal) {
    if (signal > 0 && signal < kSignalSlots) {
        g_arrived[signal] = 1;
    }
}

void write_all(int fd, const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int bv_read_passphrase(const char *prompt, char *buffer, std::size_t size) noexcept {
    if (buffer == nullptr || size == 0) {
        return -XQM_EINVAL;
    }
    for (;;) {
        std::memset(buffer, 0, size);
        const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty < 0) {
            return -XQM_ENOTTY;
        }
        for (volatile sig_atomic_t &arrived : g_arrived) {
            arrived = 0;
        }
        struct termios original {};
        const bool have_settings = tcgetattr(tty, &original) == 0;
        if (!have_settings) {
            const int code = bv_last_error();
            close(tty);
            return -(code == XQM_ENOTTY ? XQM_ENOTTY : code);
        }
        // Handlers without SA_RESTART, so that a signal interrupts the read.
        struct sigaction catching {};
        catching.sa_handler = note_signal;
        sigemptyset(&catching.sa_mask);
        struct sigaction previous[sizeof kWatched / sizeof kWatched[0]];
        for (std::size_t i = 0; i < sizeof kWatched / sizeof kWatched[0]; ++i) {
            sigaction(kWatched[i], &catching, &previous[i]);
        }
        // Byte by byte without the terminal's line editing: its line buffer
        // holds at most 4095 bytes, fewer than a password may have. Erase,
        // kill and end-of-file are applied here instead.
        struct termios quiet = original;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        const bool echo_was_on = (original.c_lflag & ECHO) != 0;
        tcsetattr(tty, TCSAFLUSH, &quiet);
        if (prompt != nullptr) {
            write_all(tty, prompt, std::strlen(prompt));
        }

        int result = 0;
        std::size_t kept = 0;
        // Bytes beyond the buffer, which an erase takes back first.
        std::size_t dropped = 0;
        for (;;) {
            char c = 0;
            const ssize_t n = read(tty, &c, 1);
            if (n < 0) {
                result = -bv_last_error();
                break;
            }
            const auto is = [&original, c](int which) {
                return original.c_cc[which] != _POSIX_VDISABLE &&
                       static_cast<cc_t>(c) == original.c_cc[which];
            };
            if (n == 0 || c == '\n' || c == '\r' || is(VEOF)) {
                break;
            }
            if (is(VERASE) || c == '\b') {
                if (dropped > 0) {
                    --dropped;
                    continue;
                }
                // Drops the last character: its UTF-8 continuation bytes
                // (10xxxxxx) and the byte that starts it.
                while (kept > 0 && (static_cast<unsigned char>(buffer[kept - 1]) & 0xC0) == 0x80) {
                    buffer[--kept] = 0;
                }
                if (kept > 0) {
                    buffer[--kept] = 0;
                }
            } else if (is(VKILL)) {
                std::memset(buffer, 0, kept);
                kept = 0;
                dropped = 0;
            } else if (kept + 1 < size) {
                buffer[kept++] = c;
            } else {
                ++dropped;
            }
            c = 0;
        }

        tcsetattr(tty, TCSAFLUSH, &original);
        if (echo_was_on) {
            // The user's Return was not echoed.
            write_all(tty, "\n", 1);
        }
        for (std::size_t i = 0; i < sizeof kWatched / sizeof kWatched[0]; ++i) {
            sigaction(kWatched[i], &previous[i], nullptr);
        }
        close(tty);

        // Deliver what arrived now that the terminal is usable again; a stop
        // from the terminal suspends here and then asks again.
        bool again = false;
        for (int signal : kWatched) {
            if (g_arrived[signal] != 0) {
                kill(getpid(), signal);
                if (signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU) {
                    again = true;
                }
            }
        }
        if (again) {
            continue;
        }
        if (result != 0) {
            std::memset(buffer, 0, size);
        }
        return result;
    }
}
