// Where the tool's output goes: results on standard output, failures and
// warnings on standard error, and the compact JSON form of every document.
#pragma once

#include <string>
#include <string_view>

#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin::cli {

// One result line (a line feed is added) on standard output.
void printLine(std::string_view text);
// One failure or warning line on standard error: the text and a line feed in
// one unbuffered write.
void printErrorLine(std::string_view text);

// The compact one-line text of a JSON document as the tool writes it: no
// white space, object keys in sorted order, non-ASCII text as UTF-8, and every
// "/" in a string written as "\/".
std::string jsonText(const Json &document);
// jsonText() of the document as one result line. In JSON mode this is the
// last thing a command does, so that a run prints exactly one document.
void printJson(const Json &document);
// The document of a failed run in JSON mode, {"code":CODE,"message":MESSAGE}
// as one result line; bytes of the message that are not UTF-8 are written as
// U+FFFD.
void printFailureJson(const EngineFailure &failure);

}  // namespace quorlin::cli
