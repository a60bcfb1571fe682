// Which login session a process runs in, and whether it is a local
// graphical one.
#pragma once

#include <cstdint>

// Names the calling process's own login session.
#define BV_LOGIN_SESSION_CALLER 0xFFFFFFFFu

// When `session` (a session number, or BV_LOGIN_SESSION_CALLER) is a local
// graphical login session (type x11, wayland or mir, not remote), stores its
// number in *out and returns 0. Otherwise a negative project code:
// -XQM_ESRCH for no or an unknown session, -XQM_EPERM for a remote or
// non-graphical one, -XQM_ERANGE for a session whose name is no number.
int bv_login_session_graphical(uint32_t session, uint32_t *out) noexcept;

// Answers bv_login_session_graphical in place of logind, with the same
// contract; nullptr restores logind. For tests, which run without a
// graphical login.
typedef int (*bv_login_session_answer)(uint32_t session, uint32_t *out);
void bv_login_session_set_answer(bv_login_session_answer answer) noexcept;
