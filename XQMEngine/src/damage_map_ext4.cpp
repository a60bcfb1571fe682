// The walk of ext4 images for damage_map.h: the superblock and group
// descriptors (or their backup in group 1) say which ranges hold the
// filesystem's own records (bitmaps, inode tables); e2fsprogs' debugfs, run
// on the image read-only, says which inodes own the other blocks (icheck) and
// the names of those inodes (ncheck). Layouts as the ext4 documentation of
// the kernel gives them.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "child_environment.h"
#include "damage_map.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/spawn_fds.h"
#include "platform/unique_fd.h"

namespace {

constexpr char kDebugfs[] = "/usr/sbin/debugfs";
// How many blocks one walk asks debugfs about: icheck compares every block of
// every inode with each of them.
constexpr uint64_t kBlocksAsked = 8192;
// The most of debugfs's output that is read.
constexpr size_t kOutputKept = 8u << 20;
constexpr uint16_t kExtMagic = 0xef53;
constexpr uint32_t kIncompat64Bit = 0x80;
constexpr uint32_t kIncompatMetaGroups = 0x10;
constexpr uint32_t kRoCompatSparseSuper = 0x1;
// These inodes have fixed roles in ext4 and normally lie below the first inode open to files, so
// the walk tests for them by number before it treats an inode as a file or folder.
constexpr uint64_t kRootInode = 2;
constexpr uint64_t kResizeInode = 7;
constexpr uint64_t kJournalInode = 8;
// More groups than a volume of 128 TiB in 4 KiB blocks has are no ext4
// layout the walk reads.
constexpr uint64_t kMostGroups = uint64_t{1} << 20;

// Runs debugfs on the image (descriptor 3 of the child) with `arguments`
// before "/dev/fd/3": its standard output, or a negative project code.
int run_debugfs(const damaged_image &image, const std::vector<std::string> &arguments,
                std::string *output) {
    // The array only points into the strings of `arguments`, which the caller keeps alive until
    // the child has been started.
    std::vector<const char *> argv{kDebugfs};
    for (const std::string &argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back("/dev/fd/3");
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (int rc = bv_pipe(pipe_ends); rc != 0) {
        return rc;
    }
    bv_unique_fd reader(pipe_ends[0]);
    bv_unique_fd writer(pipe_ends[1]);
    bv_unique_fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) {
        return -bv_last_error();
    }
    // The place in this array is the descriptor's number in the child: empty input at 0, the pipe
    // at 1, discarded error messages at 2 and the image at 3, which is what "/dev/fd/3" opens.
    const int descriptors[] = {null_device.get(), writer.get(), null_device.get(),
                               image.descriptor()};
    pid_t child = 0;
    if (int rc = bv_spawn_with_descriptors(kDebugfs, argv.data(), engine_child_environment(),
                                           descriptors, 4, &child);
        rc != 0) {
        return rc;
    }
    // While the parent held its own copy of the write end, the loop below would never see the end
    // of the output.
    writer.reset();
    bool ended = false;
    int rc = 0;
    char buffer[65536];
    while (!ended) {
        if (image.expired()) {
            rc = -XQM_ETIMEDOUT;
            break;
        }
        pollfd ready{reader.get(), POLLIN, 0};
        const uint64_t left_ms = image.time_left_ns() / 1000000;
        // Waits 200 ms at most, so that a cancellation is noticed even while debugfs is silent,
        // and less when the deadline is nearer.
        const int polled = poll(&ready, 1, static_cast<int>(std::min<uint64_t>(left_ms, 200)));
        if (polled < 0 && errno != EINTR) {
            rc = -bv_last_error();
            break;
        }
        // A timeout or an interrupted poll goes back to the top, where expired() is asked again.
        if (polled <= 0) {
            continue;
        }
        const ssize_t got = bv_fd_read(reader.get(), buffer, sizeof buffer);
        if (got < 0) {
            rc = static_cast<int>(got);
            break;
        }
        if (got == 0) {
            ended = true;
        } else if (output->size() < kOutputKept) {
            // Output past the limit is still read but dropped: if reading stopped, debugfs would
            // block on a full pipe and never end. The size is tested before the append, so the
            // string can pass kOutputKept by less than one buffer.
            output->append(buffer, static_cast<size_t>(got));
        }
    }
    // The loop was left early, by timeout, cancellation or error. Without the kill, the wait below
    // would last as long as debugfs chose to run.
    if (!ended) {
        kill(child, SIGKILL);
    }
    int status = 0;
    // The child is reaped on both ways out of the loop, so that no zombie remains.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return rc != 0 ? rc : -bv_last_error();
        }
    }
    // The loop's own error goes first, because a child killed above would otherwise be reported as
    // -XQM_EIO.
    if (rc != 0) {
        return rc;
    }
    // A failing exit status still leaves in `output` what was printed before it, and names() makes
    // use of that.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -XQM_EIO;
}

// The superblock's fields that the walk uses.
struct ext_layout {
    uint64_t block = 0;
    uint64_t blocks = 0;
    // The block where group 0 begins: 1 with blocks of 1 KiB, since the superblock then fills
    // block 1, and 0 with larger ones.
    uint64_t first_data_block = 0;
    uint64_t blocks_per_group = 0;
    uint64_t inodes_per_group = 0;
    uint64_t inode_size = 0;
    // This default and the descriptor size below stand when the superblock has no field of its own
    // for them.
    uint64_t first_inode = 11;
    uint64_t descriptor_size = 32;
    uint64_t groups = 0;
    uint64_t reserved_descriptor_blocks = 0;
    bool sparse_super = false;
    bool meta_groups = false;
    uint64_t superblock_block = 0;  // where the superblock used lies, in blocks
    bool backup = false;            // the primary superblock lies in a range
};

// Fills `layout` while it checks, so the fields may be used only after true.
bool read_layout(const damaged_image &image, uint64_t offset, ext_layout *layout) {
    uint8_t sb[1024];
    // The damage test comes first because a superblock in a range reads as zeros. The exponent is
    // held to 6 before it is used as a shift, which bounds the block size at 64 KiB.
    if (image.damaged(offset, sizeof sb) || !image.read(sb, sizeof sb, offset) ||
        le_field(sb + 56, 2) != kExtMagic || le_field(sb + 24, 4) > 6) {
        return false;
    }
    // The field is an exponent: 0 gives 1024 bytes, 2 gives 4096.
    layout->block = uint64_t{1024} << le_field(sb + 24, 4);
    const uint32_t incompat = static_cast<uint32_t>(le_field(sb + 96, 4));
    layout->blocks = le_field(sb + 4, 4);
    // Without this feature the block count has no upper half and descriptors keep their 32 bytes,
    // so neither field is read.
    if ((incompat & kIncompat64Bit) != 0) {
        layout->blocks |= le_field(sb + 0x150, 4) << 32;
        layout->descriptor_size = std::max<uint64_t>(le_field(sb + 0xfe, 2), 32);
    }
    layout->first_data_block = le_field(sb + 20, 4);
    layout->blocks_per_group = le_field(sb + 32, 4);
    layout->inodes_per_group = le_field(sb + 40, 4);
    // Revision 0 has no fields for these two: its inodes are 128 bytes and its first free inode is
    // the default 11.
    if (le_field(sb + 76, 4) >= 1) {
        layout->first_inode = le_field(sb + 84, 4);
        layout->inode_size = le_field(sb + 88, 2);
    } else {
        layout->inode_size = 128;
    }
    layout->reserved_descriptor_blocks = le_field(sb + 0xce, 2);
    layout->sparse_super = (le_field(sb + 100, 4) & kRoCompatSparseSuper) != 0;
    layout->meta_groups = (incompat & kIncompatMetaGroups) != 0;
    // The zero tests protect the divisions by group size here and in folder(). The count of blocks
    // is also held against the image's size, with one block of slack.
    if (layout->blocks_per_group == 0 || layout->inodes_per_group == 0 ||
        layout->inode_size < 128 || layout->inode_size > layout->block ||
        layout->blocks <= layout->first_data_block || layout->blocks > (uint64_t{1} << 48) ||
        layout->blocks * layout->block > image.size() + layout->block) {
        return false;
    }
    // Rounded up, as the last group may be short: 100000 blocks from block 0 in groups of 32768
    // make 4 groups.
    layout->groups = (layout->blocks - layout->first_data_block + layout->blocks_per_group - 1) /
                     layout->blocks_per_group;
    if (layout->groups > kMostGroups) {
        return false;
    }
    // Byte 1024 is in block 1 with 1 KiB blocks and in block 0 with larger ones. Either way the
    // descriptors start in the block after it.
    layout->superblock_block = offset / layout->block;
    return true;
}

// The superblock at 1024, or where it lies in a range the backup in group 1
// for each block size mke2fs gives.
bool find_layout(const damaged_image &image, ext_layout *layout) {
    if (read_layout(image, 1024, layout)) {
        return true;
    }
    // Group 1 starts after one full group, and a group has eight blocks for each byte of its
    // one-block bitmap: 8 * 4096 = 32768. With 1 KiB blocks group 0 starts at block 1, hence 8193
    // and not 8192.
    for (const uint64_t at : {32768ull * 4096, 16384ull * 2048, 8193ull * 1024}) {
        if (read_layout(image, at, layout)) {
            layout->backup = true;
            return true;
        }
    }
    return false;
}

// Divides while it can: 27 goes 9, 3, 1 and is a power of 3, while 45 goes 15, 5 and stops. 1
// counts as a power of any base, 0 of none.
bool power_of(uint64_t value, uint64_t base) {
    while (value > 1 && value % base == 0) {
        value /= base;
    }
    return value == 1;
}

// Groups that keep a backup of the superblock and descriptors.
bool has_backup(const ext_layout &layout, uint64_t group) {
    // With sparse_super these are groups 0, 1, 3, 5, 7, 9, 25, 27, 49 and so on; without it, every
    // group.
    return !layout.sparse_super || group <= 1 || power_of(group, 3) || power_of(group, 5) ||
           power_of(group, 7);
}

// What one group descriptor says.
struct group_places {
    // These are block numbers counted from the start of the filesystem, not from the start of the
    // group.
    uint64_t block_bitmap;
    uint64_t inode_bitmap;
    uint64_t inode_table;
};

// "the NOUN of group G" or "the NOUNs of N groups".
std::string of_groups(const char *noun, const std::vector<uint64_t> &groups) {
    return groups.size() == 1
               ? std::string("the ") + noun + " of group " + std::to_string(groups[0])
               : std::string("the ") + noun + "s of " + std::to_string(groups.size()) + " groups";
}

// One walk in a fixed order: read_groups() finds where the records lie, records() reports the
// damaged ones and notes all their places, owners() asks about the blocks outside those places,
// and names() replaces the empty names stored on the way. It keeps references to the image and
// layout, which must outlive it.
class ext_walk {
  public:
    ext_walk(const damaged_image &image, const ext_layout &layout, damage_holders *holders)
        : image_(image), layout_(layout), holders_(holders) {}

    int run() {
        // debugfs would look for the primary superblock, which could not be used. It takes the
        // backup's block number only together with the block size, and these options precede both
        // requests.
        if (layout_.backup) {
            debugfs_.push_back("-s");
            debugfs_.push_back(std::to_string(layout_.superblock_block));
            debugfs_.push_back("-b");
            debugfs_.push_back(std::to_string(layout_.block));
        }
        if (int rc = read_groups(); rc != 0) {
            return rc;
        }
        records();
        if (int rc = owners(); rc != 0) {
            return rc;
        }
        return names();
    }

  private:
    int read_groups() {
        const uint64_t per_block = layout_.block / layout_.descriptor_size;
        const uint64_t blocks = (layout_.groups + per_block - 1) / per_block;
        const uint64_t at = (layout_.superblock_block + 1) * layout_.block;
        if (layout_.meta_groups || image_.damaged(at, blocks * layout_.block)) {
            // Without the descriptors neither this walk nor debugfs can
            // find the inodes.
            return -XQM_EILSEQ;
        }
        std::vector<uint8_t> table(blocks * layout_.block);
        if (!image_.read(table.data(), table.size(), at)) {
            return -XQM_EIO;
        }
        // Only descriptors of 64 bytes or more carry the upper halves; in a 32-byte one, offset
        // 0x20 is already the next group's descriptor.
        const bool wide = layout_.descriptor_size >= 64;
        for (uint64_t group = 0; group < layout_.groups; ++group) {
            const uint8_t *d = table.data() + group * layout_.descriptor_size;
            const auto place = [&](int low, int high) {
                // A low half of 0x10 with a high half of 1 gives block 0x100000010.
                return le_field(d + low, 4) | (wide ? le_field(d + high, 4) << 32 : 0);
            };
            groups_.push_back({place(0, 0x20), place(4, 0x24), place(8, 0x28)});
        }
        descriptor_blocks_ = blocks;
        return 0;
    }

    bool damaged_blocks(uint64_t first, uint64_t count) const {
        return image_.damaged(first * layout_.block, count * layout_.block);
    }

    // The ranges that hold the filesystem's own records, and the inodes whose
    // records the inode tables lost.
    void records() {
        // 8192 inodes of 256 bytes fill 512 blocks of 4 KiB; a table that ends inside a block is
        // rounded up to it.
        const uint64_t table_blocks =
            (layout_.inodes_per_group * layout_.inode_size + layout_.block - 1) / layout_.block;
        std::vector<uint64_t> block_bitmaps;
        std::vector<uint64_t> inode_bitmaps;
        std::vector<uint64_t> tables;
        for (uint64_t group = 0; group < groups_.size(); ++group) {
            const group_places &places = groups_[group];
            const uint64_t start = layout_.first_data_block + group * layout_.blocks_per_group;
            if (has_backup(layout_, group)) {
                // The superblock's 1024 bytes (from byte 1024 in group 0,
                // whose first bytes are no record of the filesystem), then
                // the descriptors and the blocks reserved for more.
                const uint64_t superblock = group == 0 ? 1024 : start * layout_.block;
                const uint64_t descriptors = (start + 1) * layout_.block;
                const uint64_t length =
                    (descriptor_blocks_ + layout_.reserved_descriptor_blocks) * layout_.block;
                if (image_.damaged(superblock, 1024) || image_.damaged(descriptors, length)) {
                    holders_->add_record(group == 0 ? "its superblock and group descriptors"
                                                    : "a backup of its superblock");
                }
                // Places are noted whether damaged or not, since owners() uses the list to leave
                // out blocks that no inode would claim as data.
                metadata_.push_back({superblock, 1024});
                metadata_.push_back({descriptors, length});
            }
            if (damaged_blocks(places.block_bitmap, 1)) {
                block_bitmaps.push_back(group);
            }
            if (damaged_blocks(places.inode_bitmap, 1)) {
                inode_bitmaps.push_back(group);
            }
            if (damaged_blocks(places.inode_table, table_blocks)) {
                tables.push_back(group);
                lost_inodes(group);
            }
            metadata_.push_back({places.block_bitmap * layout_.block, layout_.block});
            metadata_.push_back({places.inode_bitmap * layout_.block, layout_.block});
            metadata_.push_back({places.inode_table * layout_.block, table_blocks * layout_.block});
        }
        // The phrases wait until the loop is done because they name a single group but only count
        // several.
        if (!block_bitmaps.empty()) {
            holders_->add_record(of_groups("block bitmap", block_bitmaps));
        }
        if (!inode_bitmaps.empty()) {
            holders_->add_record(of_groups("inode bitmap", inode_bitmaps));
        }
        if (!tables.empty()) {
            holders_->add_record(of_groups("inode table", tables));
        }
    }

    // The inodes of `group` that its damaged inode table held and its
    // bitmap says are in use (all of them where the bitmap is damaged too).
    void lost_inodes(uint64_t group) {
        const group_places &places = groups_[group];
        std::vector<uint8_t> bitmap(layout_.block);
        // When the bitmap is in a range or cannot be read, `known` is false and each inode in the
        // damaged part is taken as used, so the count may exceed the files there were.
        const bool known =
            !damaged_blocks(places.inode_bitmap, 1) &&
            image_.read(bitmap.data(), bitmap.size(), places.inode_bitmap * layout_.block);
        const uint64_t table = places.inode_table * layout_.block;
        // Measured in inodes and not whole blocks, so that padding after the last inode yields no
        // inode numbers.
        for (const image_range &part :
             image_.damaged_parts(table, layout_.inodes_per_group * layout_.inode_size)) {
            // An inode counts when even one byte of it is in the part. With 256-byte inodes, a
            // part that covers bytes 4096 to 8191 of the table gives indexes 16 to 31.
            const uint64_t first = (part.offset - table) / layout_.inode_size;
            const uint64_t last = (part.offset + part.length - table - 1) / layout_.inode_size;
            for (uint64_t index = first; index <= last; ++index) {
                // Bits run from the lowest up: index 10 is bit 2 of byte 1. A clear bit means the
                // inode was free, so nothing was lost with it.
                if (known && index / 8 < bitmap.size() &&
                    ((bitmap[index / 8] >> (index % 8)) & 1) == 0) {
                    continue;
                }
                // Inode numbers start at 1: with 8192 inodes in a group, index 0 of group 2 is
                // inode 16385.
                const uint64_t inode = group * layout_.inodes_per_group + index + 1;
                if (inode == kRootInode) {
                    holders_->root_folder = true;
                    holders_->add_record("its root folder's inode");
                } else if (inode >= layout_.first_inode && holders_->lost_files.add(inode, "") &&
                           holders_->lost_files.count <= kDamageNamesKept) {
                    // add() has already run, so a count within the limit means that this inode's
                    // empty name was kept and names() has to fill it. A folder lands among the
                    // lost files too, since its mode went with its record.
                    wanted_.push_back(inode);
                }
            }
        }
    }

    // The blocks of the ranges that are no record of the filesystem's, up
    // to kBlocksAsked: their owners, by debugfs's icheck.
    int owners() {
        std::string request = "icheck";
        uint64_t asked = 0;
        uint64_t looked = 0;
        for (const image_range &range : image_.ranges()) {
            const uint64_t end = range.offset + range.length;
            // Starts at the block that holds the range's first byte, even when the range begins
            // partway into it.
            for (uint64_t block = range.offset / layout_.block;
                 block * layout_.block < end && block < layout_.blocks; ++block) {
                const uint64_t at = block * layout_.block;
                const bool record =
                    std::any_of(metadata_.begin(), metadata_.end(), [&](const image_range &places) {
                        return at >= places.offset && at < places.offset + places.length;
                    });
                // Stops only at a block that would be one too many. With exactly kBlocksAsked
                // blocks to ask about, looked_into stays 0, which means all were covered.
                if (!record && asked == kBlocksAsked) {
                    holders_->looked_into = looked;
                    break;
                }
                if (!record) {
                    request += " " + std::to_string(block);
                    ++asked;
                }
                // Counts only the bytes that block and range share. For a range [5000, 9000) in 4
                // KiB blocks, block 1 adds 3192 and block 2 adds 808, together the range's 4000.
                looked += std::min(end, at + layout_.block) - std::max(range.offset, at);
            }
            // The break above leaves only the inner loop; this one ends the walk over the ranges
            // as well.
            if (holders_->looked_into != 0) {
                break;
            }
        }
        if (asked == 0) {
            return 0;
        }
        std::vector<std::string> arguments = debugfs_;
        // With "-c" debugfs opens the filesystem without first reading its bitmaps, which may be
        // among the zeros, and "-R" has it run one request and exit.
        arguments.insert(arguments.end(), {"-c", "-R", request});
        std::string output;
        // A failure ends the walk here, unlike in names(): without the owners, the report would
        // miss files.
        if (int rc = run_debugfs(image_, arguments, &output); rc != 0) {
            return rc;
        }
        // "BLOCK\tINODE" for each block some inode owns.
        size_t at = 0;
        while (at < output.size()) {
            const size_t end = std::min(output.find('\n', at), output.size());
            const std::string line = output.substr(at, end - at);
            at = end + 1;
            const size_t tab = line.find('\t');
            // Keeps only lines of digits, a tab and digits. The heading and the lines for blocks
            // without an owner drop out, and the number conversion below always finds a digit.
            if (tab == std::string::npos || tab == 0 ||
                line.find_first_not_of("0123456789") != tab ||
                line.find_first_not_of("0123456789", tab + 1) != std::string::npos ||
                tab + 1 == line.size()) {
                continue;
            }
            owned(std::stoull(line.substr(tab + 1)));
        }
        return 0;
    }

    // Called once for each block, so an inode with many damaged blocks comes here repeatedly;
    // add() and add_record() keep it to one entry. The inodes with fixed roles are tested before
    // the general case for reserved ones, which would otherwise take them.
    void owned(uint64_t inode) {
        if (inode == kRootInode) {
            holders_->root_folder = true;
            holders_->add_record("its root folder's entries");
        } else if (inode == kJournalInode) {
            holders_->add_record("its journal");
        } else if (inode == kResizeInode) {
            holders_->add_record("its reserved group descriptor blocks");
        } else if (inode < layout_.first_inode) {
            holders_->add_record("its reserved inode " + std::to_string(inode));
        } else {
            damage_names &kind = folder(inode) ? holders_->folders : holders_->files;
            if (kind.add(inode, "") && kind.count <= kDamageNamesKept) {
                wanted_.push_back(inode);
            }
        }
    }

    // Whether an inode is a folder, by its mode in the inode table.
    bool folder(uint64_t inode) const {
        // Numbers start at 1, hence the subtraction: with 8192 inodes in a group, inode 8193 is
        // index 0 of group 1.
        const uint64_t group = (inode - 1) / layout_.inodes_per_group;
        if (group >= groups_.size()) {
            return false;
        }
        const uint64_t at = groups_[group].inode_table * layout_.block +
                            ((inode - 1) % layout_.inodes_per_group) * layout_.inode_size;
        uint8_t mode[2];
        // The type is in the top four bits of the mode, and 4 there means a directory. A mode that
        // is damaged or cannot be read gives false, so that inode is listed as a file.
        return !image_.damaged(at, 2) && image_.read(mode, 2, at) &&
               (le_field(mode, 2) & 0xf000) == 0x4000;
    }

    // The names of the inodes kept, by debugfs's ncheck: "INODE\tPATH" for
    // each, a name with a newline running on into the next line.
    int names() {
        if (wanted_.empty()) {
            return 0;
        }
        std::string request = "ncheck";
        for (const uint64_t inode : wanted_) {
            request += " " + std::to_string(inode);
        }
        std::vector<std::string> arguments = debugfs_;
        arguments.insert(arguments.end(), {"-c", "-R", request});
        std::string output;
        // A folder that debugfs cannot read ends it with a failure after
        // what it found.
        (void)run_debugfs(image_, arguments, &output);
        std::map<uint64_t, std::string> paths;
        std::string *last = nullptr;
        // Starts at the first newline, which skips the heading line; output without a newline
        // yields no paths.
        size_t at = output.find('\n');
        while (at != std::string::npos && at + 1 < output.size()) {
            const size_t end = std::min(output.find('\n', at + 1), output.size());
            const std::string line = output.substr(at + 1, end - at - 1);
            at = end < output.size() ? end : std::string::npos;
            const size_t tab = line.find('\t');
            uint64_t inode = 0;
            // Only digits, a tab and a slash can begin an entry. Other lines leave `inode` at 0
            // and are taken as the rest of the name before them.
            if (tab != std::string::npos && tab > 0 && tab + 1 < line.size() &&
                line[tab + 1] == '/' && line.find_first_not_of("0123456789") == tab) {
                inode = std::stoull(line.substr(0, tab));
            }
            if (inode != 0 && std::find(wanted_.begin(), wanted_.end(), inode) != wanted_.end()) {
                // An inode with several hard links is listed once for each, and the first path
                // wins. `last` is then cleared, so that a later path's extra lines are not added
                // to the kept one. Pointers into a map stay valid as it grows.
                auto [place, added] = paths.emplace(inode, line.substr(tab + 1));
                last = added ? &place->second : nullptr;
            } else if (last != nullptr) {
                *last += "\n" + line;
            }
        }
        // Goes through `ids` in step with `names`, so each path lands in the slot that add() left
        // empty for that inode.
        for (damage_names *kind : {&holders_->files, &holders_->folders, &holders_->lost_files}) {
            size_t kept = 0;
            for (const uint64_t inode : kind->ids) {
                const auto found = paths.find(inode);
                std::string path = found != paths.end() ? found->second : "";
                // debugfs writes the root's children with two slashes.
                if (path.rfind("//", 0) == 0) {
                    path.erase(0, 1);
                }
                // Once one inode has no path, the flag stays set for the whole report.
                holders_->by_number = holders_->by_number || path.empty();
                kind->names[kept++] = path.empty() ? "inode " + std::to_string(inode) : path;
            }
        }
        return 0;
    }

    const damaged_image &image_;
    const ext_layout &layout_;
    damage_holders *holders_;
    std::vector<std::string> debugfs_;
    std::vector<group_places> groups_;
    uint64_t descriptor_blocks_ = 0;
    std::vector<image_range> metadata_;
    // The inodes whose names were kept, at most kDamageNamesKept from each of the three kinds,
    // which bounds the ncheck request at 60 numbers.
    std::vector<uint64_t> wanted_;
};

}  // namespace

// The layout is sought before debugfs, so an image that is not readable ext4 gives -XQM_EILSEQ
// even where the tool is not installed. On a later failure `holders` may already have entries,
// since records() runs before debugfs is asked.
int map_ext4_damage(const damaged_image &image, damage_holders *holders) {
    ext_layout layout;
    if (!find_layout(image, &layout)) {
        return -XQM_EILSEQ;
    }
    if (access(kDebugfs, X_OK) != 0) {
        return -XQM_ENOENT;
    }
    ext_walk walk(image, layout, holders);
    return walk.run();
}
