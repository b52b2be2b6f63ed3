#pragma once
// A folder read entry by entry in the platform's order, with the status of each entry read relative to
// the open folder (one lstat-like call per entry, no path resolution from the root).

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fsmon::detail {

enum class entry_kind { folder, regular_file, symlink, other };

inline entry_kind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return entry_kind::folder;
    if (S_ISREG(mode)) return entry_kind::regular_file;
    if (S_ISLNK(mode)) return entry_kind::symlink;
    return entry_kind::other;
}

inline bool is_hidden(char const* name) {
    return name[0] == '.';
}

class folder_listing {
  public:
    // Opens `folder`; on failure `error()` tells why and the listing is empty.
    explicit folder_listing(std::filesystem::path const& folder);
    ~folder_listing();
    folder_listing(folder_listing const&) = delete;
    folder_listing& operator=(folder_listing const&) = delete;

    std::error_code const& error() const noexcept { return error_; }
    // Throws std::filesystem::filesystem_error when the folder could not be opened.
    void throw_if_failed() const;

    // The next entry other than "." and "..", or nullptr at the end (or on a read error, see error()).
    dirent const* next();

    // The entry's status, links not followed. False when the entry is gone; throws
    // std::filesystem::filesystem_error for other failures.
    bool status(char const* name, struct stat& st) const;
    // The same without throwing: false on any failure.
    bool try_status(char const* name, struct stat& st) const noexcept;

    std::filesystem::path const& folder() const noexcept { return folder_; }

  private:
    std::filesystem::path folder_;
    DIR* dir_ = nullptr;
    std::error_code error_;
};

} // namespace fsmon::detail
