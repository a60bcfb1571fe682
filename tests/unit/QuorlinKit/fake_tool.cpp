// A stand-in for the helper programs of the mount service, built for the tool
// runner's tests: each first argument is one behaviour.
//   print N [ERR]        N bytes on standard output (ERR on standard error), exit 0
//   noise N              N bytes on standard error, exit 0
//   fail STATUS [TEXT]   TEXT on standard error, exit STATUS
//   crash                ends by SIGKILL
//   sleep SECONDS        sleeps, then exit 0
//   wait-for PATH        exit 0 once PATH exists (status 1 after 60 s)
//   stubborn             ignores SIGTERM, says "ready" on standard error, sleeps 60 s
//   linger SECONDS       a grandchild keeps standard output open that long; exit 0
//   echo                 copies standard input to standard output
//   engine STATUS JSON [TEXT]  reads its input, prints JSON and a line feed,
//                        TEXT on standard error, exit STATUS
//   environment          prints its environment, one entry a line, and its
//                        working directory
//   --daemon DIR         a mount service that never listens: writes its
//                        arguments, environment and working directory to
//                        DIR/started, then exits 0
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

void writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::exit(90);
        }
        done += static_cast<std::size_t>(n);
    }
}

void writeBytes(int fd, std::size_t count) {
    const std::string block(65536, 'x');
    while (count > 0) {
        const std::size_t n = count < block.size() ? count : block.size();
        writeAll(fd, block.substr(0, n));
        count -= n;
    }
}

std::string readAll() {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return 64;
    }
    const std::string &mode = args[0];
    const auto number = [&](std::size_t i) {
        return std::strtoull(args.at(i).c_str(), nullptr, 10);
    };
    if (mode == "print") {
        writeBytes(1, number(1));
        if (args.size() > 2) {
            writeAll(2, args[2]);
        }
        return 0;
    }
    if (mode == "noise") {
        writeBytes(2, number(1));
        return 0;
    }
    if (mode == "fail") {
        if (args.size() > 2) {
            writeAll(2, args[2]);
        }
        return static_cast<int>(number(1));
    }
    if (mode == "crash") {
        raise(SIGKILL);
    }
    if (mode == "sleep") {
        sleep(static_cast<unsigned>(number(1)));
        return 0;
    }
    if (mode == "wait-for") {
        for (int polls = 0; polls < 6000; ++polls) {
            if (access(args.at(1).c_str(), F_OK) == 0) {
                return 0;
            }
            usleep(10000);
        }
        return 1;
    }
    if (mode == "stubborn") {
        signal(SIGTERM, SIG_IGN);
        writeAll(2, "ready\n");
        sleep(60);
        return 0;
    }
    if (mode == "linger") {
        if (fork() == 0) {
            sleep(static_cast<unsigned>(number(1)));
            _exit(0);
        }
        return 0;
    }
    if (mode == "echo") {
        writeAll(1, readAll());
        return 0;
    }
    if (mode == "engine") {
        readAll();
        writeAll(1, args.at(2) + "\n");
        if (args.size() > 3) {
            writeAll(2, args[3]);
        }
        return static_cast<int>(number(1));
    }
    if (mode == "environment" || mode == "--daemon") {
        if (mode == "--daemon") {
            const std::string file = args.at(1) + "/started";
            if (std::freopen(file.c_str(), "w", stdout) == nullptr) {
                return 92;
            }
            std::printf("%s %s\n", args[0].c_str(), args[1].c_str());
            std::fflush(stdout);
        }
        for (char **entry = environ; *entry != nullptr; ++entry) {
            writeAll(1, std::string(*entry) + "\n");
        }
        char directory[4096];
        if (getcwd(directory, sizeof directory) == nullptr) {
            return 91;
        }
        writeAll(1, std::string(directory) + "\n");
        return 0;
    }
    return 64;
}
