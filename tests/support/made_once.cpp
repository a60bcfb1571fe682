// Files made once per test program, copied per test.
#include "testsupport/made_once.h"

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace testsupport {

bool copy_made_once(const std::string &key, const std::string &destination,
                    const std::function<bool(const std::string &path)> &make) {
    static std::mutex lock;
    static std::unique_ptr<TempDir> folder;
    static std::map<std::string, std::string> made;
    static unsigned count = 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!folder) {
        folder = std::make_unique<TempDir>();
    }
    auto found = made.find(key);
    if (found == made.end() || access(found->second.c_str(), F_OK) != 0) {
        const std::string path = folder->file(std::to_string(++count) + "-made");
        if (!make(path)) {
            unlink(path.c_str());
            return false;
        }
        found = made.insert_or_assign(key, path).first;
    }
    // cp keeps the holes of a sparse container and shares its blocks where
    // the filesystem can.
    const ProcessResult copied = run_process(
        {"/bin/cp", "--reflink=auto", "--preserve=mode", "--", found->second, destination});
    return copied.exit_code == 0;
}

}  // namespace testsupport
