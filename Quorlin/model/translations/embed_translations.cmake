# Writes the C++ source that holds a compiled translation file's bytes:
# cmake -DINPUT=<file.qm> -DOUTPUT=<file.cpp> -P embed_translations.cmake
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}: the English translations built into the app.
#include <cstddef>

namespace quorlin::app {
extern const unsigned char kEnglishTranslations[] = {${bytes}};
extern const std::size_t kEnglishTranslationsSize = sizeof kEnglishTranslations;
}  // namespace quorlin::app
")
