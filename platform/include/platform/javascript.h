// Calling one function of a script in JavaScriptCore, the stand-in for the
// platform's JavaScriptCore framework (WebKitGTK's build of it). Every call
// runs in a fresh global context of its own context group, so that nothing of
// its argument outlives the call in a shared heap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The context of one call and the value the function returned.
struct bv_js_call;

// Evaluates `script`, then calls its global function `function` with one
// string argument, `argument` as strict UTF-8 (turned into UTF-16 in secret
// memory that is wiped once the engine has its copy). 0 with the call in
// `*out`; -XQM_EINVAL when the argument is not well-formed UTF-8, -XQM_ENOMEM
// without memory, -XQM_ENOEXEC when the script does not evaluate, has no such
// function, or the function throws.
int bv_js_call_open(std::string_view script, const char *function, std::string_view argument,
                    bv_js_call **out) noexcept;

// The number at member `name` of the returned value, when that value is a
// plain object (not an array) and the member is a number: 0, else -XQM_ENOENT.
int bv_js_call_number(const bv_js_call *call, const char *name, double *out) noexcept;

// The first element of the array at member `array` of the plain object at
// member `object` of the returned value: 0 when that array is not empty and
// every element of it is a string; else -XQM_ENOENT. -XQM_ENOMEM without memory.
int bv_js_call_first_string(const bv_js_call *call, const char *object, const char *array,
                            std::string *out) noexcept;

// Collects the context's heap and releases the context and its group; NULL is
// accepted.
void bv_js_call_close(bv_js_call *call) noexcept;
