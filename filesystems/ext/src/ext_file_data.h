// A regular file's data moved between FUSE's buffers and the device in runs
// of blocks, the file's block map looked up once per request.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

// Reads [offset, offset + length) of a file; `length` ends at the file's end.
// Holes and unwritten extents read as zeros. 0 or a libext2fs error.
errcode_t ext_read_data(ext2_ino_t ino, ext2_inode *inode, char *out, uint64_t offset,
                        uint64_t length);

// Writes `size` bytes at `offset` of an extent-mapped file: allocates its
// holes in the range, writes whole blocks in runs and sets the size when the
// file grows; the inode record is updated and written. `*written` is how
// much is in place, a prefix of the range, also after a failure (a volume
// that fills up keeps what fitted). EXT2_ET_OP_NOT_SUPPORTED, with nothing
// changed, for a file that needs libext2fs's own file writer: a block-mapped
// file, or unwritten extents in the range.
errcode_t ext_write_data(ext2_ino_t ino, ext2_inode *inode, const char *data, uint64_t size,
                         uint64_t offset, uint64_t *written);

// Before a file is cut to `size` bytes: when one of its extents ends on the
// volume's last block and reaches past the new end, the layer gives back that
// extent's blocks past the new end itself (the extent shortened or removed,
// then the blocks freed and taken off the inode's count) and writes the
// inode: libext2fs 1.47's punch refuses a range that ends on the volume's
// last block (EXT2_ET_BAD_BLOCK_NUM). The rest of the cut is libext2fs's own.
// 0 or a libext2fs error.
errcode_t ext_cut_at_volume_end(ext2_ino_t ino, ext2_inode *inode, uint64_t size);
