// Test-only front of the engine's two import verbs, dispatched exactly as
// quorlin-engine's dispatcher does, so that the import runs end to end: this
// program starts itself as the sandboxed worker.
#include "events.h"
#include "import_veracrypt.h"

int main(int argc, char **argv) {
    if (argc >= 2 && engine_is_import_verb(argv[1])) {
        return engine_import_verbs(argc, argv);
    }
    return failure("usage", "Expected an import verb.");
}
