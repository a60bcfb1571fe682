// The commands about the installation itself: the version, the doctor report
// and the removable devices that can be imaged.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "../output.h"
#include "../quorlin_command.h"
#include "quorlin/app_version.h"
#include "quorlin/backend_availability.h"
#include "quorlin/engine_client.h"

namespace quorlin::cli {

namespace {

std::string versionLine() {
    const AppVersion &version = AppVersion::current();
    return std::string(version.edition().appName()) + " " + version.description();
}

// True for a regular file that this process may execute. The S_ISREG test matters because
// directories usually carry execute permission too and would pass access alone. stat follows
// symbolic links, so a link to a program counts, and an empty or missing path gives false.
bool executableFile(const std::string &path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Mounting needs the service and a worker beside the engine, besides a usable
// FUSE: a build that carries neither cannot mount, whatever FUSE allows.
bool mountProgramsPresent() {
    const std::string engine = EngineClient().executable().string();
    // Keeps everything up to and including the last slash: for "/usr/bin/engine" rfind gives 8, so
    // the first 9 characters, "/usr/bin/", remain. Without a slash, npos + 1 wraps to 0 and the
    // directory is empty.
    const std::string directory = engine.substr(0, engine.rfind('/') + 1);
    if (!executableFile(directory + "quorlin-service")) {
        return false;
    }
    // One worker is enough for a true result, so it does not tell which filesystems can be
    // mounted. The service, tested above, is required in every case.
    for (const char *worker : {"quorlin-ext4-worker", "quorlin-exfat-worker", "quorlin-ntfs-worker",
                               "quorlin-mount-worker"}) {
        if (executableFile(directory + worker)) {
            return true;
        }
    }
    return false;
}

// The kernel's name and release, as the system reports them ("Linux 6.1.0").
std::string operatingSystem() {
    struct utsname name {};
    // A failed call yields an empty string, so the JSON report keeps its operatingSystem key with
    // an empty value.
    if (uname(&name) != 0) {
        return "";
    }
    return std::string(name.sysname) + " " + name.release;
}

// The doctor report as text lines.
void printDoctorLines(const BackendAvailability &fuse, bool engineAvailable, bool mountingEnabled) {
    printLine(versionLine());
    printLine(std::string("Engine: ") + (engineAvailable ? "available" : "missing"));
    printLine("FUSE: " + fuse.version.value_or("not installed"));
    printLine("Required FUSE: " + std::string(BackendAvailability::minimumVersion) + " or newer");
    if (const auto issue = fuse.setupIssue()) {
        printLine(*issue);
    }
    printLine(mountingEnabled
                  ? "Mounting: read-only by default; opt-in experimental exFAT/ext4/NTFS writes"
                  : "Mounting: not available in this build or setup");
}

}  // namespace

namespace commands {

void version(const Invocation &in) {
    if (in.json) {
        printJson(AppVersion::current().toJson());
    } else {
        printLine(versionLine());
    }
}

void doctor(const Invocation &in) {
    const BackendAvailability fuse = BackendAvailability::current();
    const AppVersion &build = AppVersion::current();
    const bool engineAvailable = executableFile(EngineClient().executable().string());
    // Both halves are needed: a usable FUSE and the programs beside the engine. The programs are
    // only looked for when FUSE supports mounting.
    const bool mountingEnabled = fuse.supportsMounting() && mountProgramsPresent();
    if (in.json) {
        Json report = Json::object();
        report["build"] = build.build();
        report["edition"] = std::string(build.edition().rawValue());
        report["engineAvailable"] = engineAvailable;
        report["fuseInstalled"] = fuse.installed;
        report["fuseMissingComponents"] = fuse.missingComponents;
        // JSON readers get an empty string when no version is known, while the text report prints
        // "not installed" for the same case.
        report["fuseVersion"] = fuse.version.value_or("");
        report["minimumFuseVersion"] = std::string(BackendAvailability::minimumVersion);
        report["mountingBlockers"] = fuse.mountingBlockers();
        report["mountingEnabled"] = mountingEnabled;
        report["mountingQualified"] = false;
        report["operatingSystem"] = operatingSystem();
        report["version"] = build.version();
        printJson(report);
    } else {
        printDoctorLines(fuse, engineAvailable, mountingEnabled);
    }
    // Nothing works without the engine: the report stands, and the check fails.
    if (!engineAvailable) {
        throw ReportedFailure("installation", EngineClient::missingEngine);
    }
}

// Lists what the image command accepts: the path printed first on each text line is the value
// image compares with its DEVICE word.
void devices(const Invocation &in) {
    const std::vector<ImagingDevice> list = EngineClient().imagingDevices();
    // Handled before the empty check, so that JSON output stays an array, "[]", when there are no
    // devices. The identity is given only in this form.
    if (in.json) {
        Json array = Json::array();
        for (const ImagingDevice &device : list) {
            array.push_back(Json{{"path", device.path},
                                 {"name", device.name},
                                 {"size", device.size},
                                 {"identity", device.identity}});
        }
        printJson(array);
        return;
    }
    if (list.empty()) {
        printLine("No eligible removable devices found.");
        return;
    }
    for (const ImagingDevice &device : list) {
        printLine(device.path + "  " + device.name + "  " + std::to_string(device.size) + " bytes");
    }
}

}  // namespace commands

}  // namespace quorlin::cli
