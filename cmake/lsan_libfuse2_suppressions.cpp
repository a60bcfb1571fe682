// Leak suppressions built into sanitizer builds of programs served through
// libfuse 2: a volume unmounted before its process has read the kernel's
// first request ends the loop without the library's destroy step, which
// alone frees the filesystem record that fuse_fs_new allocated. The process
// exits right after; nothing else is kept.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:fuse_fs_new\n";
}
