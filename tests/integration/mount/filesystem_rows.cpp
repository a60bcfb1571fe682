// The rows of the filesystem processes: one for each kind of mount that the
// kit's table gives a filesystem process of its own, with what the tests need
// of that filesystem as its folder's filesystem_row.cpp registered it.
#include "filesystem_rows.h"

#include <algorithm>
#include <deque>
#include <string>

namespace mounttest {

namespace {

// The tests' own knowledge of each filesystem, as the files of
// filesystems/*/tests/ registered it, by the kind of mount.
std::vector<FilesystemRow> &registered_traits() {
    static std::vector<FilesystemRow> traits;
    return traits;
}

const FilesystemRow *test_traits(quorlin::MountBackendKind kind) {
    for (const FilesystemRow &traits : registered_traits()) {
        if (traits.kind == kind) {
            return &traits;
        }
    }
    return nullptr;
}

// The kit's rows that have a filesystem process, each with its test traits,
// in the kit's order; a row without traits is left out (and fails
// TheKitsTableHasTestsForEveryFilesystem).
const std::vector<FilesystemRow> &all_rows() {
    static const std::vector<FilesystemRow> rows = [] {
        // The program names, which the rows point into; never moved.
        static std::deque<std::string> programs;
        std::vector<FilesystemRow> built;
        for (const quorlin::MountBackend &backend : quorlin::mountBackends()) {
            const FilesystemRow *traits = test_traits(backend.kind);
            if (!backend.filesystemProcess || backend.name == nullptr || traits == nullptr) {
                continue;
            }
            FilesystemRow row = *traits;
            row.backend = backend.name;
            row.program =
                programs.emplace_back(std::string(backend.worker) + "-filesystem").c_str();
            built.push_back(std::move(row));
        }
        return built;
    }();
    return rows;
}

TEST(FilesystemRows, TheKitsTableHasTestsForEveryFilesystem) {
    for (const quorlin::MountBackend &backend : quorlin::mountBackends()) {
        if (backend.filesystemProcess) {
            EXPECT_NE(test_traits(backend.kind), nullptr)
                << (backend.name != nullptr ? backend.name : "(unnamed)")
                << " has a filesystem process but no filesystems/*/tests/filesystem_row.cpp";
        }
    }
    // Each registered row is that of one kind with a filesystem process.
    for (const FilesystemRow &traits : registered_traits()) {
        const quorlin::MountBackend &backend = quorlin::mountBackend(traits.kind);
        EXPECT_TRUE(backend.filesystemProcess && backend.name != nullptr)
            << traits.subtype << " is registered for a kind without a filesystem process";
        EXPECT_EQ(
            std::count_if(registered_traits().begin(), registered_traits().end(),
                          [&](const FilesystemRow &other) { return other.kind == traits.kind; }),
            1)
            << traits.subtype << " is registered more than once";
    }
    EXPECT_FALSE(all_rows().empty());
}

}  // namespace

FilesystemRowRegistration::FilesystemRowRegistration(const FilesystemRow &traits) {
    registered_traits().push_back(traits);
}

std::vector<const FilesystemRow *> filesystem_rows(bool FilesystemRow::*trait) {
    std::vector<const FilesystemRow *> rows;
    for (const FilesystemRow &row : all_rows()) {
        if (trait == nullptr || row.*trait) {
            rows.push_back(&row);
        }
    }
    return rows;
}

std::vector<const FilesystemRow *> filesystem_rows_of(quorlin::MountBackendKind kind) {
    std::vector<const FilesystemRow *> rows;
    for (const FilesystemRow *row : filesystem_rows()) {
        if (row->kind == kind) {
            rows.push_back(row);
        }
    }
    return rows;
}

std::string row_name(const testing::TestParamInfo<const FilesystemRow *> &info) {
    return info.param->backend;
}

}  // namespace mounttest
