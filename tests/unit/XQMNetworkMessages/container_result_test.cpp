// The container-info result record: the writer hands over exactly the
// members that were set, each under its own key, in the order of the
// layout the readers and the clients' golden lines expect.
#include "xqm/container_result.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using field = bv_result_field;

// Collects "key=value" for every member the writer hands over.
struct collected {
    // Entries stay in call order, so comparing this vector with an expected list checks the order
    // of the members as well as their content.
    std::vector<std::string> members;
};

// The context is the collected object whose address write() put into the sink. Text goes between
// quotes so that a member handed over as text "true" can't pass for a flag. The value is appended
// as a C string and must not be null, so a cleared text has to be skipped by the writer before it
// gets here.
void take_text(void *context, const char *key, const char *value) {
    static_cast<collected *>(context)->members.push_back(std::string(key) + "=\"" + value + "\"");
}

// Spelled as a bare word: a flag that arrived through take_number instead would read "=1" and fail
// the comparison.
void take_flag(void *context, const char *key, bool value) {
    static_cast<collected *>(context)->members.push_back(std::string(key) + "=" +
                                                         (value ? "true" : "false"));
}

// Bare digits in decimal, so size 1048576 becomes size=1048576, without the quotes a text would
// have.
void take_number(void *context, const char *key, uint64_t value) {
    static_cast<collected *>(context)->members.push_back(std::string(key) + "=" +
                                                         std::to_string(value));
}

std::vector<std::string> write(const bv_container_result &record, bv_result_layout layout) {
    collected out;
    // The sink carries the address of the local out, which is good only for the length of this
    // call. The three callbacks must follow the context in the order text, flag, number.
    bv_container_result_write(record, layout,
                              bv_result_sink{&out, take_text, take_flag, take_number});
    return out.members;
}

// Walks the enumerators as the numbers 0 to BV_RESULT_FIELD_COUNT - 1, so they have to stay
// contiguous from zero. A key must not be null either, since it goes straight into a std::string.
TEST(ContainerResult, EveryMemberHasItsOwnKey) {
    std::set<std::string> keys;
    for (size_t i = 0; i < BV_RESULT_FIELD_COUNT; ++i) {
        const std::string key = bv_result_key(static_cast<field>(i));
        EXPECT_FALSE(key.empty()) << i;
        // The second half of insert's result is false when the key was already in the set, which
        // is how two members sharing a key show up.
        EXPECT_TRUE(keys.insert(key).second) << key;
    }
    // The loop would accept any distinct names, so two keys are pinned to their literal spelling,
    // one of them in camel case.
    EXPECT_STREQ(bv_result_key(field::format), "format");
    EXPECT_STREQ(bv_result_key(field::memory_locked), "memoryLocked");
}

TEST(ContainerResult, LayoutsWriteTheSetMembersInTheirOrder) {
    // A mount worker's record of a compressed container with a marked write
    // session; members it has no value for are never set.
    bv_container_result worker;
    // The members are set in an order unlike the expected one: size comes first here but is
    // written after newPasswordLimit. The order of the output therefore comes from the layout and
    // not from the calls.
    worker.set_number(field::size, 1048576);
    worker.set_text(field::format, "Quorlin compressed");
    worker.set_flag(field::memory_locked, true);
    worker.set_text(field::cipher, "AES-256-XTS");
    worker.set_text(field::filesystem, "ext4 ok");
    // A null text counts as not set, so the expected list has no entry for the backup path.
    worker.set_text(field::backup_path, nullptr);
    // The key for this member is "experimentalWriteSupported", so a key can't be worked out from
    // the enumerator's name.
    worker.set_flag(field::write_supported, true);
    worker.set_text(field::write_backend, "apfs");
    // False is a value like any other: the member is set and must appear as
    // embeddedWriteSession=false, unlike one that was never set.
    worker.set_flag(field::embedded_write_session, false);
    worker.set_number(field::write_marker_device, 2049);
    worker.set_number(field::write_marker_inode, 77);
    worker.set_number(field::new_password_limit, 4096);
    worker.set_flag(field::full_verified, false);
    worker.set_flag(field::verified, true);

    // The import's record names its output and puts the full verification
    // after "verified".
    bv_container_result import;
    import.set_text(field::format, "Revision 9 XQM");
    import.set_text(field::cipher, "AES-256-XTS");
    import.set_text(field::filesystem, "fat ok");
    import.set_text(field::output_path, "/home/u/out.xqm");
    import.set_number(field::size, 2097152);
    import.set_flag(field::verified, true);
    import.set_flag(field::full_verified, true);
    import.set_flag(field::recovery_required, false);
    import.set_flag(field::plaintext, false);
    import.set_flag(field::is_cd, false);
    import.set_flag(field::memory_locked, true);

    const struct {
        const char *name;
        // A reference, not a copy, so both records have to be declared before the table and live
        // as long as it does.
        const bv_container_result &record;
        bv_result_layout layout;
        std::vector<std::string> expected;
    } cases[] = {
        {"worker",
         worker,
         bv_result_layout::container,
         {"format=\"Quorlin compressed\"", "cipher=\"AES-256-XTS\"", "filesystem=\"ext4 ok\"",
          "fullVerified=false", "experimentalWriteSupported=true",
          "experimentalWriteBackend=\"apfs\"", "embeddedWriteSession=false",
          "writeMarkerDevice=2049", "writeMarkerInode=77", "newPasswordLimit=4096", "size=1048576",
          "verified=true", "memoryLocked=true"}},
        {"import",
         import,
         bv_result_layout::import,
         {"format=\"Revision 9 XQM\"", "cipher=\"AES-256-XTS\"", "filesystem=\"fat ok\"",
          "outputPath=\"/home/u/out.xqm\"", "size=2097152", "verified=true", "fullVerified=true",
          "recoveryRequired=false", "plaintext=false", "isCD=false", "memoryLocked=true"}},
        {"the import's record in the container's order",
         import,
         bv_result_layout::container,
         {"format=\"Revision 9 XQM\"", "cipher=\"AES-256-XTS\"", "filesystem=\"fat ok\"",
          "outputPath=\"/home/u/out.xqm\"", "fullVerified=true", "size=2097152", "verified=true",
          "recoveryRequired=false", "plaintext=false", "isCD=false", "memoryLocked=true"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Vector equality compares length and position, so a missing, extra or misplaced member
        // fails. The third case reuses the import's record with the other layout, and only the
        // place of fullVerified moves: from after verified to before size.
        EXPECT_EQ(write(c.record, c.layout), c.expected);
    }
}

TEST(ContainerResult, ANullTextClearsAMemberSetBefore) {
    bv_container_result record;
    record.set_text(field::write_backend, "ext4");
    // The null has to undo the earlier "ext4" and not merely be ignored; otherwise the backend
    // would appear as a second entry below.
    record.set_text(field::write_backend, nullptr);
    record.set_flag(field::write_supported, false);
    EXPECT_EQ(write(record, bv_result_layout::container),
              std::vector<std::string>{"experimentalWriteSupported=false"});
}

}  // namespace
