// The usage text: after a header that names the edition and the running
// build, the usage lines of the command table's rows, each section followed by
// its fixed notes, and the path of the notices document.
#include <cstdio>
#include <string>

#include "output.h"
#include "quorlin/app_version.h"
#include "quorlin/runtime_protection.h"
#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

// Printed as it stands, without toolText(), so a "{tool}" placeholder here would reach the user
// unreplaced. The limits are written out by hand: 64 KiB, for one, repeats kCredentialsInputLimit
// (65536), so a change to that constant needs a matching edit here. There is no final line feed
// because printLine() adds it.
const char *const kNotes =
    R"(Verification checks credentials and filesystem structure, not authenticity.
Export creates a new plaintext file and never replaces an existing file.
Export --zero-damaged writes data that fails authentication as zeros, lists it and exits 1.
Rekey creates and fully verifies a new encrypted copy; the original is kept.
Convert encrypts an image or changes a container's algorithm into a new v3 file.
Replace verifies a new v3 container at the same path and retains the original backup.
Repair checks a private image and saves a verified encrypted copy; the original stays unchanged.
Repair supports unpartitioned FAT, exFAT, APFS, ext4 and NTFS. NTFS uses ntfsfix, not full chkdsk.
Repair may discard damaged files in the copy. Check its files before removing the original.
Temporary plaintext uses the destination drive; allow space for the full image and encrypted copy.
Use trusted local storage. Removing the temporary image is not secure erasure.
Recover-replacement completes an interrupted switch using the adjacent journal.
Create and image default to Compression Off with 16 KiB chunks. Create/image/rekey/convert/replace
accept --experimental-compression off|fast CHUNK_BYTES (4096, 16384, 65536).
New AES block containers use Argon2id (revision 9). Mounted writes are experimental.
Create initializes and verifies a new container with a positive whole size in MiB.
--algorithm selects AES-256-XTS (default), XChaCha20, SSE1, or XOR.
File size and formatting limits come from Linux and the selected filesystems.
Creation needs temporary space for the raw image and encrypted output. Mounts default to read-only.
New passwords use exact UTF-8 bytes, up to 4096 bytes, without normalization.
FAT32/exFAT labels use 1 to 11
uppercase letters, digits, spaces, or underscores. APFS labels allow up to
255 UTF-8 bytes without slashes, colons, or ASCII control characters.
Volume labels must not have surrounding spaces.
--credentials-stdin reads a UTF-8 JSON object (up to 64 KiB) with newPassword and
confirmation for create/image/rekey/convert/replace, plus password for rekey/convert/replace.
Converting an unencrypted image takes an empty password: "password":"".
Secrets never go in arguments.
The quorlin command remains available for compatibility.
Passwords are prompted on the terminal or read from standard input.
Mounts decrypt on demand and survive closing the app.
--experimental-write opts into exFAT/ext4/NTFS writes on Linux/FUSE; FAT32 and APFS mount read-only.
Worker crashes can damage the filesystem or require restarting Linux; keep a backup.
FUSE mounting is a development preview; crash recovery is not qualified.)";

// The literal opens with a line feed, which becomes the blank line between the general notes and
// this part. It ends on the heading of the network section without a line feed, so printUsage()
// supplies one before the network usage lines.
const char *const kDetails =
    R"(
Portable keyfiles (Pro): add --portable-keyfile to local create, verify, verify-full, mount, repair, export, rekey or convert.
Enter the keyfile path at the private terminal prompt. Creation uses a new local AES container.
A rekey or convert can save a replacement keyfile. Keep separate backups of the keyfile and XQM.

Pro network containers (SMB 3.0.2 or later with signing and encryption):)";

// Follows the network usage lines after a blank line that printUsage() inserts. Like the other
// notes it bypasses toolText() and leaves its last line feed to printLine().
const char *const kNetworkNotes =
    R"(New containers work locally and over SMB. Prepare-network is a compatibility alias that
creates a verified network-compatible copy and preserves its cipher.
SERVER accepts an IPv4 address or ASCII hostname, optionally followed by :PORT (1-65535).
Network credential JSON contains user, networkPassword and password; domain and systemKey are optional.
Credentials are used for this connection only. Prepare-network uses the rekey credential JSON.
Pin the returned volumeID with --volume-id on later connections to detect replacement.
Check the server's identity yourself. A server can replay an older valid container.
Quick checks authenticate metadata and probe the filesystem; full checks authenticate all logical data.
Full verification does not prove freshness or filesystem consistency.
Readers share access; a writer or recovery operation requires exclusive server ownership.
After connection loss, unmount and reconnect explicitly. There is no automatic retry.
Applications may retain data they already read.
An interrupted writer requires recovery to a new local copy; the remote source stays unchanged.
Recovery needs trusted local space for ciphertext, a temporary plaintext image and the new copy.
Server flush acknowledgements depend on its storage and power protection. Keep independent backups.)";

// "Important Information and Licenses" lies beside the programs, as installed;
// the bare name when the running executable cannot be found.
std::string importantInformationPath() {
    constexpr const char *kName = "IMPORTANT-INFORMATION.txt";
    const std::string directory = quorlin::RuntimeProtection::executableDirectory();
    if (directory.empty()) {
        return kName;
    }
    // The root directory already ends in its separator: "/" gives "/IMPORTANT-INFORMATION.txt",
    // while "/opt/app" needs one added and gives "/opt/app/IMPORTANT-INFORMATION.txt".
    return directory == "/" ? directory + kName : directory + "/" + kName;
}

// The usage lines of one section, each followed by a line feed.
std::string usageLines(UsageSection section) {
    std::string lines;
    // Lines keep the table's order, since the rows are filtered in one pass and not sorted. A
    // section without rows gives an empty text.
    for (const Command &command : commandTable()) {
        if (command.section == section) {
            // The table's usage lines can hold "{tool}", which is filled in here at print time, so
            // they show the name set by then.
            lines.append(toolText(command.usage)).append("\n");
        }
    }
    return lines;
}

std::string &toolNameStorage() {
    // Built on first use, so the name is valid even if setToolName() was never called. The
    // language guards only this initialisation; a later assignment is not synchronised, so set the
    // name before other threads read it.
    static std::string name = "brimvale";
    return name;
}

}  // namespace

void setToolName(std::string_view argument0) {
    // "/usr/bin/quorlin" has its last slash at index 8, so the name starts at 9 and is "quorlin".
    // An argument ending in a slash leaves an empty name, which the check below turns into the
    // default.
    const std::size_t slash = argument0.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? argument0 : argument0.substr(slash + 1);
    // Only a plain word is repeated back: argument 0 is whatever the caller
    // chose, and it must not bring control characters into the output.
    const bool plain = !name.empty() && name.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-") == std::string_view::npos;
    // The name is copied into the storage, so the caller's argument need not outlive this call.
    toolNameStorage() = plain ? std::string(name) : std::string("brimvale");
}

// Returns a reference to the shared storage, not a copy: a later setToolName() changes what a
// holder of it sees.
const std::string &toolName() {
    return toolNameStorage();
}

std::string toolText(std::string_view text) {
    constexpr std::string_view kPlaceholder = "{tool}";
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(kPlaceholder, at);
        // With "run {tool} info", the first pass finds 4, appends "run " and the name, and moves
        // to 10; the second finds nothing and appends " info". In that last pass the count, npos
        // minus `at`, is far too large, and substr() cuts it to the rest of the text. `at` never
        // exceeds the text's size, so substr() does not throw.
        out.append(text.substr(at, found - at));
        if (found == std::string_view::npos) {
            return out;
        }
        out.append(toolName());
        // The search resumes behind the placeholder in the source text, so the inserted name is
        // never scanned itself and the loop always advances.
        at = found + kPlaceholder.size();
    }
}

// Prints in three parts, each flushed by printLine(). setToolName() has to run earlier for the
// usage lines to show the name the tool was started as.
void QuorlinCommand::printUsage() {
    const AppVersion &version = AppVersion::current();
    // appName() is a string_view, which has no + with a literal, hence the explicit std::string.
    // The header reads like "Brimvale Pro for Linux VERSION (build BUILD)".
    const std::string header =
        std::string(version.edition().appName()) + " for Linux " + version.description();
    printLine(header + "\n\n" + usageLines(UsageSection::commands) + "\n" + kNotes);
    // The inner parentheses matter: kDetails and "\n" are both plain character pointers, which
    // cannot be added, so the line feed is joined to the std::string first. As usageLines() ends
    // in a line feed, the next "\n" makes a blank line.
    printLine(kDetails + ("\n" + usageLines(UsageSection::network)) + "\n" + kNetworkNotes);
    printLine("\nCipher notices, data safety and licenses (Important Information and Licenses):\n" +
              importantInformationPath());
}

}  // namespace quorlin::cli
