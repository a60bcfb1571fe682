// The graphical-login check through systemd-logind (sd-login), standing in
// for the security session API.
#include "platform/login_session.h"

#include <systemd/sd-login.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace {

std::atomic<bv_login_session_answer> replacement{nullptr};

// logind names sessions after their audit session number ("3"), or with a
// counter ("c1") where the kernel assigned none; only the first kind fits
// the 32-bit identifier that callers pass around.
int sessionNumber(const char *name, uint32_t *out) {
    if (name == nullptr || name[0] == '\0' || name[0] < '0' || name[0] > '9') {
        return -XQM_ERANGE;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = strtoull(name, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || value >= BV_LOGIN_SESSION_CALLER) {
        return -XQM_ERANGE;
    }
    *out = static_cast<uint32_t>(value);
    return 0;
}

bool graphicalType(const char *type) {
    return strcmp(type, "x11") == 0 || strcmp(type, "wayland") == 0 || strcmp(type, "mir") == 0;
}

}  // namespace

int bv_login_session_graphical(uint32_t session, uint32_t *out) noexcept {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    if (const bv_login_session_answer answer = replacement.load()) {
        return answer(session, out);
    }
    std::string name;
    if (session == BV_LOGIN_SESSION_CALLER) {
        char *own = nullptr;
        if (sd_pid_get_session(0, &own) < 0 || own == nullptr) {
            return -XQM_ESRCH;
        }
        name = own;
        free(own);
    } else {
        name = std::to_string(session);
    }
    char *type = nullptr;
    if (sd_session_get_type(name.c_str(), &type) < 0 || type == nullptr) {
        return -XQM_ESRCH;
    }
    const bool graphical = graphicalType(type);
    free(type);
    if (!graphical) {
        return -XQM_EPERM;
    }
    const int remote = sd_session_is_remote(name.c_str());
    if (remote < 0) {
        return -XQM_ESRCH;
    }
    if (remote > 0) {
        return -XQM_EPERM;
    }
    return sessionNumber(name.c_str(), out);
}

void bv_login_session_set_answer(bv_login_session_answer answer) noexcept {
    replacement.store(answer);
}
