// Tests of the credential request reader: byte tables read through real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/credential_request.h"
#include "platform/errors.h"
#include "xqm/secret.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Least significant byte first, whatever the host's byte order: 255 becomes ff 00 00 00.
void append32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Copies by the string's size, not up to a terminator, so texts with a zero byte inside reach the
// request whole.
void append(Bytes &out, const std::string &text) {
    out.insert(out.end(), text.begin(), text.end());
}
void append(Bytes &out, const Bytes &bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A 32-byte keyfile secret with a recognisable first byte.
Bytes keyfile_secret(uint8_t first) {
    Bytes secret(32);
    for (size_t i = 0; i < secret.size(); ++i) {
        // Consecutive values make a shifted or swapped secret show up: 0x10 gives 0x10 to 0x2f,
        // and 0x80 gives 0x80 to 0x9f, with no byte in common.
        secret[i] = static_cast<uint8_t>(first + i);
    }
    return secret;
}

// The portable-keyfile payload: version 1, password length, password, secret.
Bytes keyfile_payload(const std::string &password, const Bytes &secret) {
    // The braces make one byte of value 1. The payload is 1 + 4 + password + 32 bytes long, so
    // "alpha" gives 42 and an empty password 37.
    Bytes out{1};
    append32(out, static_cast<uint32_t>(password.size()));
    append(out, password);
    append(out, secret);
    return out;
}

// Kinds 1 and 2: header (with the new password's length for kind 2), then the
// payloads. Lengths are taken from the texts.
Bytes password_request(uint32_t kind, uint32_t algorithm, const std::string &current,
                       const std::string &system_key, const std::string &new_password = {}) {
    // The header takes 16 bytes, or 20 for kind 2. "secret" with a 14-byte system key in kind 1
    // gives 16 + 6 + 14 = 36 bytes; "old" and "new" in kind 2 give 20 + 3 + 3 = 26.
    Bytes out;
    append32(out, kind);
    append32(out, algorithm);
    append32(out, static_cast<uint32_t>(current.size()));
    append32(out, static_cast<uint32_t>(system_key.size()));
    if (kind == 2) {
        append32(out, static_cast<uint32_t>(new_password.size()));
    }
    append(out, current);
    append(out, system_key);
    append(out, new_password);
    return out;
}

// Kinds 3 and 4.
Bytes keyfile_request(uint32_t kind, uint32_t algorithm, const Bytes &current,
                      const Bytes &next = {}, uint32_t system_key_length = 0) {
    Bytes out;
    append32(out, kind);
    append32(out, algorithm);
    append32(out, static_cast<uint32_t>(current.size()));
    // Only the number goes into the header; no system key bytes follow. A value other than zero
    // serves to show that keyfile kinds refuse one.
    append32(out, system_key_length);
    if (kind == 4) {
        append32(out, static_cast<uint32_t>(next.size()));
    }
    append(out, current);
    append(out, next);
    return out;
}

// Takes its argument by value, as cut() and patch32() do, so the base requests in cases() stay
// unchanged and can be varied again.
Bytes with_extra(Bytes bytes, uint8_t extra = 0) {
    bytes.push_back(extra);
    return bytes;
}

// `drop` must not exceed the size, or the unsigned subtraction wraps to a huge length.
Bytes cut(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// Replaces the 32-bit field at an offset (to make a header lie).
Bytes patch32(Bytes bytes, size_t offset, uint32_t value) {
    // Same byte order as append32. All four bytes must lie inside the vector: in a request offset
    // 0 is the kind and 8 the length of the current secret, while in a keyfile payload the
    // password length starts at 1.
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// A pipe holding the bytes, its write end closed so that the reader sees the
// end of input right after them. Requests here are far below a pipe's capacity.
class FilledPipe {
  public:
    // Everything is written before anyone reads, on the same thread, so a request larger than the
    // pipe's capacity would block here for good. With `close_writer` false the test itself writes
    // through writer() and decides when the input ends.
    explicit FilledPipe(const Bytes &bytes, bool close_writer = true) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(write_fd_, bytes.data() + done, bytes.size() - done);
            // Zero counts as a failure too, because a loop that makes no progress would not end.
            if (n <= 0) {
                ADD_FAILURE() << "write";
                return;
            }
            done += static_cast<size_t>(n);
        }
        if (close_writer) {
            close_writer_now();
        }
    }
    ~FilledPipe() {
        close_writer_now();
        if (read_fd_ >= 0) {
            close(read_fd_);
        }
    }
    // A copy would close the same two descriptors a second time.
    FilledPipe(const FilledPipe &) = delete;
    FilledPipe &operator=(const FilledPipe &) = delete;
    int fd() const { return read_fd_; }
    int writer() const { return write_fd_; }
    // May be called repeatedly: the constructor, a test, remaining() and the destructor can all
    // get here. Setting -1 keeps a later call from closing a descriptor number that has since been
    // given to something else.
    void close_writer_now() {
        if (write_fd_ >= 0) {
            close(write_fd_);
            write_fd_ = -1;
        }
    }
    // What is left unread.
    size_t remaining() {
        // With the write end still open the loop below would wait for more input instead of
        // reaching the end. Reading consumes the bytes, so a second call gives 0.
        close_writer_now();
        size_t total = 0;
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = read(read_fd_, buffer, sizeof buffer)) > 0) {
            total += static_cast<size_t>(n);
        }
        return total;
    }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// Each reader is one bit, so a case can name several: kind 2 is accepted by 2 | 4 = 6, and testing
// 6 & 1 gives zero for the reader without a new secret.
enum Reader { kWithoutNew = 1, kWithNew = 2, kVeraCrypt = 4 };
constexpr int kNone = 0;
constexpr int kAll = kWithoutNew | kWithNew | kVeraCrypt;

// The reader's outputs, in secret memory as the engine keeps them.
struct Outputs {
    xqm_secret_buffer current{BV_PASSWORD_BUFFER_SIZE};
    xqm_secret_buffer system_key{BV_SYSTEM_KEY_BUFFER_SIZE};
    xqm_secret_buffer next{BV_PASSWORD_BUFFER_SIZE};
    // One buffer for both keyfile secrets: bytes 0 to 31 belong to the current one, 32 to 63 to
    // the new one.
    xqm_secret_buffer keyfiles{2 * BV_KEYFILE_SECRET_SIZE};
    uint32_t algorithm = 0;
    // Neither 0 nor 1, the values the cases expect, so a reader that accepts a request without
    // setting the flag is caught.
    uint8_t keyfile = 0xee;
    uint8_t new_keyfile = 0xee;

    char *current_text() const { return reinterpret_cast<char *>(current.data()); }
    char *system_key_text() const { return reinterpret_cast<char *>(system_key.data()); }
    char *next_text() const { return reinterpret_cast<char *>(next.data()); }
    Bytes current_keyfile() const { return Bytes(keyfiles.data(), keyfiles.data() + 32); }
    Bytes new_keyfile_secret() const { return Bytes(keyfiles.data() + 32, keyfiles.data() + 64); }
};

int run_reader(Reader reader, int fd, Outputs &out) {
    switch (reader) {
        case kWithoutNew:
            // The same function serves both engine readers; a null pointer for the new password is
            // what makes it the one that takes kinds 1 and 3 only.
            return bv_credentials(fd, out.current_text(), BV_PASSWORD_BUFFER_SIZE,
                                  out.system_key_text(), &out.algorithm, nullptr,
                                  out.keyfiles.data(), out.keyfiles.data() + 32, &out.keyfile,
                                  &out.new_keyfile);
        case kWithNew:
            return bv_credentials(fd, out.current_text(), BV_PASSWORD_BUFFER_SIZE,
                                  out.system_key_text(), &out.algorithm, out.next_text(),
                                  out.keyfiles.data(), out.keyfiles.data() + 32, &out.keyfile,
                                  &out.new_keyfile);
        case kVeraCrypt:
            // This reader has no parameters for the algorithm or the keyfiles, so those outputs
            // keep their initial values.
            return bv_veracrypt_credentials(fd, out.current_text(), BV_PASSWORD_BUFFER_SIZE,
                                            out.system_key_text(), out.next_text());
    }
    // Reached only by a value outside the enum; being nonzero, it can't be taken for an accepted
    // request.
    return -999;
}

const char *reader_name(Reader reader) {
    switch (reader) {
        case kWithoutNew:
            return "reader without new secret";
        case kWithNew:
            return "reader with new secret";
        case kVeraCrypt:
            return "import worker's reader";
    }
    return "?";
}

// The rows fill this by position. The defaults describe an accepted request without keyfiles under
// algorithm 255, and a refused case needs only the first three fields, since outputs are not
// compared after a refusal.
struct Case {
    std::string what;
    Bytes request;
    int accepted_by;  // a mask of Reader values
    // What an accepting reader hands back.
    std::string current = {};
    std::string system_key = {};
    uint32_t algorithm = 255;
    std::string next = {};
    uint8_t keyfile = 0;
    uint8_t new_keyfile = 0;
    // The parentheses matter: they make 32 zero bytes, where braces would make two bytes, 32 and
    // 0.
    Bytes current_keyfile = Bytes(32, 0);
    Bytes new_keyfile_secret = Bytes(32, 0);
};

std::vector<Case> cases() {
    // Exactly 14 bytes, the one length besides zero at which a system key is accepted; the cases
    // with 13 and 15 bytes are built from it.
    const std::string digits = "0123456789abcd";
    // The longest password accepted, with the first one refused next to it.
    const std::string pw4096(4096, 'p');
    const std::string pw4097(4097, 'p');
    const Bytes kf_a = keyfile_secret(0x10);
    const Bytes kf_b = keyfile_secret(0x80);
    const Bytes payload_a = keyfile_payload("alpha", kf_a);
    const Bytes payload_b = keyfile_payload("bravo", kf_b);
    // These four are accepted as they stand by at least one reader. The altered requests derived
    // from them, such as one byte more or one byte less, therefore start from a request that
    // works.
    const Bytes kind1 = password_request(1, 255, "secret", digits);
    const Bytes kind2 = password_request(2, 255, "old", "", "new");
    const Bytes kind3 = keyfile_request(3, 9, payload_a);
    const Bytes kind4 = keyfile_request(4, 255, payload_a, payload_b);

    // Expected values follow the mask in the order of Case: kind 3 lists "alpha", no system key,
    // algorithm 9, no new password, flags 1 and 0, then the secret. Sizes sit on the edges: 4134
    // bytes is one more than the largest payload, 1 + 4 + 4096 + 32 = 4133. The payload cut to 37
    // bytes still announces the 5 bytes of "alpha" and would need 42. Kind 2 without its second
    // length is 20 + 1 bytes less 5, which leaves a 16-byte header.
    std::vector<Case> table = {
        // Each kind against each reader.
        {"kind 1", kind1, kWithoutNew, "secret", digits},
        {"kind 2", kind2, kWithNew | kVeraCrypt, "old", "", 255, "new"},
        {"kind 3", kind3, kWithoutNew, "alpha", "", 9, "", 1, 0, kf_a},
        {"kind 4", kind4, kWithNew, "alpha", "", 255, "bravo", 1, 1, kf_a, kf_b},
        {"kind 0", patch32(kind1, 0, 0), kNone},
        {"kind 5", patch32(kind1, 0, 5), kNone},
        {"kind 2 with algorithm 9", password_request(2, 9, "old", "", "new"), kWithNew, "old", "",
         9, "new"},

        // End of input.
        {"kind 1 and one extra byte", with_extra(kind1), kNone},
        {"kind 2 and one extra byte", with_extra(kind2, 'x'), kNone},
        {"kind 3 and one extra byte", with_extra(kind3), kNone},
        {"kind 4 and one extra byte", with_extra(kind4), kNone},
        {"empty kind 1", password_request(1, 255, "", ""), kWithoutNew},

        // Password limits.
        {"4096-byte password", password_request(1, 255, pw4096, ""), kWithoutNew, pw4096},
        {"4097-byte password", password_request(1, 255, pw4097, ""), kNone},
        {"4096-byte new password", password_request(2, 255, "", "", pw4096), kWithNew | kVeraCrypt,
         "", "", 255, pw4096},
        {"4097-byte new password", password_request(2, 255, "", "", pw4097), kNone},
        {"empty new password", password_request(2, 255, "old", ""), kNone},
        {"zero byte in the password", password_request(1, 255, std::string("a\0b", 3), ""), kNone},
        {"zero byte in the new password",
         password_request(2, 255, "old", "", std::string("n\0w", 3)), kNone},
        {"invalid UTF-8 new password", password_request(2, 255, "old", "", "\xc0\x80"), kNone},
        {"surrogate in the new password", password_request(2, 255, "old", "", "\xed\xa0\x80"),
         kNone},
        {"invalid UTF-8 current password is raw bytes",
         password_request(2, 255, "\xc0\x80\xff", "", "\xc3\xa9"), kWithNew | kVeraCrypt,
         "\xc0\x80\xff", "", 255, "\xc3\xa9"},

        // System key.
        {"system key of 13", password_request(1, 255, "pw", digits.substr(0, 13)), kNone},
        {"system key of 15", password_request(1, 255, "pw", digits + "e"), kNone},
        {"system key of 14 non-digits", password_request(1, 255, "pw", "zzzzzzzzzzzzzz"),
         kWithoutNew, "pw", "zzzzzzzzzzzzzz"},
        {"zero byte in the system key",
         password_request(1, 255, "pw",
                          std::string("0123456\0"
                                      "89abcd",
                                      14)),
         kNone},
        {"kind 2 with a system key", password_request(2, 255, "old", digits, "new"),
         kWithNew | kVeraCrypt, "old", digits, 255, "new"},

        // Algorithms.
        {"algorithm 1", password_request(1, 1, "pw", ""), kWithoutNew, "pw", "", 1},
        {"algorithm 8", password_request(1, 8, "pw", ""), kWithoutNew, "pw", "", 8},
        {"algorithm 10", password_request(1, 10, "pw", ""), kWithoutNew, "pw", "", 10},
        {"algorithm 2", password_request(1, 2, "pw", ""), kNone},
        {"algorithm 7", password_request(1, 7, "pw", ""), kNone},
        {"algorithm 11", password_request(1, 11, "pw", ""), kNone},
        {"algorithm 254", password_request(1, 254, "pw", ""), kNone},

        // Keyfile kinds.
        {"kind 3 with a system-key length", keyfile_request(3, 255, payload_a, {}, 14), kNone},
        {"kind 3 with an empty payload", keyfile_request(3, 255, {}), kNone},
        {"kind 4 without a current payload", keyfile_request(4, 9, {}, payload_b), kWithNew, "", "",
         9, "bravo", 0, 1, Bytes(32, 0), kf_b},
        {"kind 4 with an empty new payload", keyfile_request(4, 9, payload_a, {}), kNone},
        {"payload of 4134 bytes", keyfile_request(3, 255, Bytes(4134, 1)), kNone},
        {"payload of version 2", keyfile_request(3, 255, patch32(payload_a, 0, 2)), kNone},
        {"payload with a wrong length field", keyfile_request(3, 255, patch32(payload_a, 1, 6)),
         kNone},
        {"payload of 37 bytes",
         keyfile_request(3, 255, Bytes(payload_a.begin(), payload_a.begin() + 37)), kNone},

        // Short input.
        {"empty input", {}, kNone},
        {"header of 15 bytes", cut(password_request(1, 255, "", ""), 1), kNone},
        {"kind 2 without its second length", cut(password_request(2, 255, "", "", "n"), 5), kNone},
        {"truncated password", cut(password_request(1, 255, "secret", ""), 1), kNone},
        {"truncated system key", cut(kind1, 1), kNone},
        {"truncated new password", cut(kind2, 1), kNone},
        {"truncated keyfile payload", cut(kind3, 1), kNone},
        {"truncated new keyfile payload", cut(kind4, 1), kNone},
        {"length beyond the input", patch32(kind1, 8, 100), kNone},
    };
    return table;
}

TEST(CredentialRequest, EveryCaseAgainstEveryReader) {
    for (const Case &c : cases()) {
        for (Reader reader : {kWithoutNew, kWithNew, kVeraCrypt}) {
            // Reading empties a pipe and fills the outputs, so each reader gets new ones and sees
            // nothing left by the one before.
            Outputs out;
            ASSERT_TRUE(out.current.valid() && out.system_key.valid() && out.next.valid() &&
                        out.keyfiles.valid());
            FilledPipe pipe(c.request);
            const int result = run_reader(reader, pipe.fd(), out);
            const bool accepted = (c.accepted_by & reader) != 0;
            SCOPED_TRACE(c.what + " / " + reader_name(reader));
            if (!accepted) {
                // Either code counts as a refusal: bv_read_exact gives -1 when input runs out,
                // while a malformed keyfile payload gives -XQM_EINVAL. The table doesn't say which
                // one a case must produce.
                EXPECT_TRUE(result == -1 || result == -XQM_EINVAL) << result;
                continue;
            }
            ASSERT_EQ(result, 0);
            // Built from a char pointer, so the comparison also needs the reader to end the text
            // with a zero byte. No accepted password is cut short by this, as the cases refuse
            // zero bytes inside one.
            EXPECT_EQ(std::string(out.current_text()), c.current);
            EXPECT_EQ(std::string(out.system_key_text()), c.system_key);
            if (reader == kVeraCrypt) {
                EXPECT_EQ(std::string(out.next_text()), c.next);
                continue;  // the import worker's reader hands back only the texts
            }
            EXPECT_EQ(out.algorithm, c.algorithm);
            EXPECT_EQ(out.keyfile, c.keyfile);
            EXPECT_EQ(out.new_keyfile, c.new_keyfile);
            // The secret is compared only when its flag is set; what the buffer holds otherwise is
            // left open.
            if (c.keyfile != 0) {
                EXPECT_EQ(out.current_keyfile(), c.current_keyfile);
            }
            // The other reader was given no buffer for a new password, so there is nothing to
            // compare.
            if (reader == kWithNew) {
                EXPECT_EQ(std::string(out.next_text()), c.next);
                if (c.new_keyfile != 0) {
                    EXPECT_EQ(out.new_keyfile_secret(), c.new_keyfile_secret);
                }
            }
        }
    }
}

TEST(CredentialRequest, OverlongPasswordIsRefusedBeforeItsBytesAreRead) {
    const Bytes request = password_request(1, 255, std::string(4097, 'p'), "");
    Outputs out;
    FilledPipe pipe(request);
    EXPECT_NE(run_reader(kWithoutNew, pipe.fd(), out), 0);
    // The request has 16 + 4097 bytes; all of the password being left shows that the refusal rests
    // on the header's length alone.
    EXPECT_EQ(pipe.remaining(), 4097u);
}

TEST(CredentialRequest, PasswordLimitHoldsWhateverTheBufferSize) {
    // A caller with more room than 4097 bytes still gets at most 4096.
    for (uint32_t kind : {1u, 2u}) {
        // 4097 bytes and a terminator fit easily into the 8192-byte buffers below, so only the
        // fixed limit can cause the refusal. Kind 1 tries it on the current password, kind 2 on
        // the new one.
        const std::string overlong(4097, 'q');
        const Bytes request = kind == 1 ? password_request(1, 255, overlong, "")
                                        : password_request(2, 255, "", "", overlong);
        xqm_secret_buffer current(8192);
        xqm_secret_buffer next(8192);
        xqm_secret_buffer system_key(BV_SYSTEM_KEY_BUFFER_SIZE);
        xqm_secret_buffer keyfiles(64);
        ASSERT_TRUE(current.valid() && next.valid() && system_key.valid() && keyfiles.valid());
        uint32_t algorithm = 0;
        uint8_t keyfile = 0;
        uint8_t new_keyfile = 0;
        FilledPipe pipe(request);
        EXPECT_NE(bv_credentials(pipe.fd(), reinterpret_cast<char *>(current.data()), 8192,
                                 reinterpret_cast<char *>(system_key.data()), &algorithm,
                                 kind == 2 ? reinterpret_cast<char *>(next.data()) : nullptr,
                                 keyfiles.data(), keyfiles.data() + 32, &keyfile, &new_keyfile),
                  0)
            << "kind " << kind;
    }
}

TEST(CredentialRequest, WrongKindIsRefusedRightAfterTheHeader) {
    const Bytes request = password_request(2, 255, "old", "", "new");
    Outputs out;
    FilledPipe pipe(request);
    EXPECT_NE(run_reader(kWithoutNew, pipe.fd(), out), 0);
    // Of 20 + 3 + 3 = 26 bytes, 10 remain: the length of the new password, which only kinds 2 and
    // 4 have, and both passwords. The kind is thus judged after the 16 bytes common to all kinds.
    EXPECT_EQ(pipe.remaining(), request.size() - 16);
}

TEST(CredentialRequest, ReaderWaitsForTheWriterToCloseTheStream) {
    // The request arrives in pieces and the stream closes later: accepted.
    const Bytes request = password_request(1, 9, "patience", "");
    // Starts empty with the write end open, so the reader has to wait for both the bytes and the
    // end of input.
    FilledPipe pipe({}, false);
    // Sends the 16 + 8 = 24 bytes one at a time, which makes the reader assemble its fields from
    // short reads. The pause before closing leaves it with a complete request whose end is not yet
    // known.
    std::thread writer([&] {
        for (uint8_t byte : request) {
            (void)!write(pipe.writer(), &byte, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pipe.close_writer_now();
    });
    Outputs out;
    const int result = run_reader(kWithoutNew, pipe.fd(), out);
    // Joined before any check and before the pipe goes away: the thread uses the pipe, and
    // destroying a thread that is still joinable ends the program.
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(out.current_text(), "patience");
    EXPECT_EQ(out.algorithm, 9u);
}

// A signal handler can't capture anything, so the counter lives outside the test; it is atomic
// because the handler may interrupt any code.
std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

TEST(ReadExact, InterruptedReadsAreRepeated) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = count_signal;  // no SA_RESTART: read() fails with EINTR
    sigemptyset(&action.sa_mask);
    // The previous action is kept and put back at the end, so later tests don't inherit the
    // counting handler.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_signals = 0;

    FilledPipe pipe({}, false);
    // The signal has to hit the thread that is blocked in read(). One sent to the whole process
    // could be handled by the writer thread and interrupt nothing.
    const pthread_t reader_thread = pthread_self();
    std::thread writer([&] {
        // Gives the main thread time to block in read() before the signal arrives. The second
        // pause keeps the data back, so the interrupted read has nothing to return yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader_thread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(pipe.writer(), "abcd", 4);
    });
    char buffer[4] = {};
    // Returns once four bytes are there, although the write end is still open: unlike the request
    // readers, it doesn't look for the end of input.
    EXPECT_EQ(bv_read_exact(pipe.fd(), buffer, sizeof buffer), 0);
    writer.join();
    EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
    // Shows that the signal was delivered; without this the test would also pass if no read had
    // been interrupted.
    EXPECT_EQ(g_signals.load(), 1);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ReadExact, CountsAndEndOfInput) {
    {
        FilledPipe pipe({});
        EXPECT_EQ(bv_read_exact(pipe.fd(), nullptr, 0), 0);  // reads nothing, not even the end
        char byte;
        EXPECT_EQ(bv_read_exact(pipe.fd(), &byte, 1), -1);
    }
    {
        FilledPipe pipe({'a', 'b'});
        char buffer[3];
        // Two bytes of three are not a partial success: the result is the same -1 as for no input
        // at all.
        EXPECT_EQ(bv_read_exact(pipe.fd(), buffer, 3), -1);
    }
    char byte;
    // A failing read() is reported like the end of input, so callers can't tell the two apart by
    // the result.
    EXPECT_EQ(bv_read_exact(-1, &byte, 1), -1);
}

TEST(ReadKeyfilePayload, DecodesAndRefuses) {
    const Bytes secret = keyfile_secret(0x40);
    Outputs out;
    {
        FilledPipe pipe(keyfile_payload("k", secret));
        // The caller states the payload's length: 1 + 4 + 1 + 32 = 38 for the password "k".
        ASSERT_EQ(bv_read_keyfile_payload(pipe.fd(), 38, out.current_text(), out.keyfiles.data()),
                  0);
        EXPECT_STREQ(out.current_text(), "k");
        EXPECT_EQ(out.current_keyfile(), secret);
    }
    {
        FilledPipe pipe(Bytes(4134, 1));
        EXPECT_EQ(bv_read_keyfile_payload(pipe.fd(), 4134, out.current_text(), out.keyfiles.data()),
                  -XQM_EINVAL);
        EXPECT_EQ(pipe.remaining(), 4134u);  // refused without reading
    }
    {
        // The stated length stays 38 with only 37 bytes in the pipe. Input that runs out is
        // reported as -XQM_EINVAL here, not as the -1 of bv_read_exact.
        FilledPipe pipe(cut(keyfile_payload("k", secret), 1));
        EXPECT_EQ(bv_read_keyfile_payload(pipe.fd(), 38, out.current_text(), out.keyfiles.data()),
                  -XQM_EINVAL);
    }
    {
        Bytes bad = keyfile_payload("k", secret);
        // Only the version byte changes; length, password and secret still fit the 38 bytes, so
        // the version alone causes the refusal.
        bad[0] = 2;
        FilledPipe pipe(bad);
        EXPECT_EQ(bv_read_keyfile_payload(pipe.fd(), 38, out.current_text(), out.keyfiles.data()),
                  -XQM_EINVAL);
    }
}

}  // namespace
