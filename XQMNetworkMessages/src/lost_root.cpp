// The texts of a guest volume whose root folder is lost.
#include "xqm/lost_root.h"

std::string bv_lost_root_text(std::string_view opening, bool ntfs, bv_lost_root how) {
    const bool unreadable = how == bv_lost_root::unreadable;
    std::string text(opening);
    text += unreadable ? ": its root folder, where every path on it starts, lies in data of the "
                         "container that was lost or is damaged, so no file or folder on it can "
                         "be found by its path."
                       : ": its root folder, where every path on it starts, is blank, as an "
                         "image exported with damaged ranges as zeros leaves a root folder that "
                         "lay in them, so no file or folder on it can be found by its path.";
    if (ntfs) {
        // NTFS keeps each file's name and folder in the file's own record
        // too: Windows' checker puts such files back where it finds them.
        text += unreadable
                    ? " ntfsfix does not rebuild it; Windows' chkdsk /f, run on an image "
                      "exported with the damaged ranges as zeros (brimvale export "
                      "--zero-damaged), may recover the files whose own records survive."
                    : " ntfsfix does not rebuild it; Windows' chkdsk /f, run on an image of "
                      "this volume (brimvale export), may recover the files whose own records "
                      "survive.";
    } else {
        // exFAT keeps where a folder lies only in the entries of the folder
        // above it: below a lost root folder nothing is found.
        text += unreadable ? " An image exported with the damaged ranges as zeros holds no root "
                             "folder either, and fsck.exfat does not rebuild it: Brimvale cannot "
                             "give the files back without it."
                           : " fsck.exfat does not rebuild it: Brimvale cannot give the files "
                             "back without it.";
    }
    text += unreadable ? " Nothing was changed. Copy the container again from the file it was "
                         "copied from if it comes from an interrupted copy, or restore it from a "
                         "backup."
                       : " Nothing was changed. Restore the original container, the one the "
                         "image was exported from, from a backup.";
    return text;
}
