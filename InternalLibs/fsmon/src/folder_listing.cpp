/*
 * Reads one folder through a directory stream and looks up its entries relative to that stream's
 * descriptor. A failed open or read is kept in error_ instead of thrown, so a caller that loops on
 * next() has to check for it afterwards.
 */
#include "folder_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fsmon::detail {

folder_listing::folder_listing(std::filesystem::path const& folder) : folder_(folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_.assign(errno, std::generic_category());
        return;
    }
    // On success the stream owns fd and closedir closes it. On failure errno is saved before
    // close, which may overwrite it.
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        error_.assign(errno, std::generic_category());
        ::close(fd);
    }
}

folder_listing::~folder_listing() {
    if (dir_) ::closedir(dir_);
}

void folder_listing::throw_if_failed() const {
    if (error_) throw std::filesystem::filesystem_error("cannot list folder", folder_, error_);
}

dirent const* folder_listing::next() {
    if (!dir_) return nullptr;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells the two apart.
        errno = 0;
        dirent const* e = ::readdir(dir_);
        if (!e) {
            if (errno != 0) error_.assign(errno, std::generic_category());
            return nullptr;
        }
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        return e;
    }
}

bool folder_listing::status(char const* name, struct stat& st) const {
    if (::fstatat(::dirfd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    int const err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    throw std::filesystem::filesystem_error("cannot read status", folder_ / name,
                                            std::error_code(err, std::generic_category()));
}

bool folder_listing::try_status(char const* name, struct stat& st) const noexcept {
    return dir_ && ::fstatat(::dirfd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace fsmon::detail
