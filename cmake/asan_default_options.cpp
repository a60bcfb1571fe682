// The AddressSanitizer runtime options of every program of the sanitizer
// build: the test programs and the programs they start alike (a program
// started with a fixed environment would not see ASAN_OPTIONS, which still
// overrides any of these). Every check stays on, the leak check at exit too;
// what changes is how long freed memory waits and how much of a call stack
// the runtime keeps to explain a report.
//
// quarantine_size_mb=16 (the runtime's default is 256): freed memory waits in
// the quarantine before it is handed out again, so that a use after free
// finds it poisoned. A test that allocates and frees hundreds of MiB over its
// run otherwise keeps touching fresh pages until 256 MiB are held, and every
// first touch of a page is a page fault; a forked child copies the page
// tables of all of them. With 16 MiB the engine's replacement tests take 9%
// fewer page faults and about a fifth less CPU time, the app's activity tests
// a fifth fewer faults. A use after free within the last 16 MiB the process
// freed is still caught.
//
// malloc_context_size=16 (default 30): the frames of the allocating and the
// freeing call stack kept for every block, which a report prints for the
// block. Sixteen frames reach from the product's function that allocated to
// the test that called it; the stack of the failing access itself is printed
// whole whatever this says. Fewer than 16 saved nothing measurable.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=16:detect_leaks=1";
}
