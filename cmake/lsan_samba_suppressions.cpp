// Leak suppressions built into sanitizer builds of programs that load Samba's
// libsmbclient: the library keeps talloc allocations of its module state until
// the process exits. Clients start such programs with a fixed environment, so
// the suppressions cannot come from LSAN_OPTIONS.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libtalloc.so\nleak:libsmbclient.so\n";
}

// Used suppressions are not listed on standard error, which clients read as the
// program's diagnostics.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options() {
    return "print_suppressions=0";
}
