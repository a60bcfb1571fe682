// Linked into every program of the sanitizer build beside its runtime options
// (asan_default_options.cpp). The leak check at exit reads every writable
// segment of every loaded module in search of pointers, the sanitizer
// runtimes' own included: about 11 MiB of zero-filled data of libasan and
// libubsan that nothing has touched. Each page of it read for the first time
// is a page fault of its own (nearly 3,000 for the command-line tool, half of
// all the page faults of `brimvale --help`, and on this build's machines a
// page fault costs more than the rest of the page's scan). Just before the
// check, the program asks the kernel to map those pages for reading in one
// call per segment: the same pages with the same content, mapped without a
// fault each. The check then reads what it read before and reports what it
// reported before.
//
// An exit handler registered here runs before the leak check's own, which the
// runtime registers when it starts, before any constructor of the program.
// Without MADV_POPULATE_READ (kernels before 5.14) the call fails and nothing
// changes.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

int map_writable_segments(dl_phdr_info *module, size_t, void *) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < module->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = module->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0 || segment.p_memsz == 0) {
            continue;
        }
        const uintptr_t start = module->dlpi_addr + segment.p_vaddr;
        const uintptr_t begin = start & ~(page - 1);
        const uintptr_t end = (start + segment.p_memsz + page - 1) & ~(page - 1);
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_READ);
    }
    return 0;
}

void map_before_leak_check() {
    dl_iterate_phdr(map_writable_segments, nullptr);
}

__attribute__((constructor)) void register_before_leak_check() {
    atexit(map_before_leak_check);
}

}  // namespace
