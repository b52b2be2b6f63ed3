#pragma once
// Rotating log files: one file per local day of running, named prefix + UTC YYYYMMDDTHHMMSS + ".log",
// the oldest beyond a maximum deleted. Every file starts with a date notice; a file that is left
// ends with the line "--".
//
// Lines reach the file in batches: write() appends the line to an in-memory queue, in the order the
// calls come, and a writer thread of the sink appends what has gathered with one system write. A line
// is in the file within a few milliseconds of its write(), and at once in these cases: before a
// rotation (the old file gets every line handed to it), with drain() (the logger calls it after every
// FATAL and ERROR line), when the sink ends, when the process ends through std::terminate, and after
// a failed assertion. A process that forks keeps writing at once in the child, which has no writer.

#include "applog/sink.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace applog {

class file_sink : public filter_sink {
  public:
    // Opens the first file, prunes and starts the writer; throws std::filesystem::filesystem_error when
    // the directory cannot be listed. A maximum of 0 is taken as 1.
    file_sink(std::filesystem::path directory, std::string prefix, std::size_t max_files, log_level level);
    // Writes what is queued, then "--", and closes the file.
    ~file_sink() override;

    void write(const std::string& text, bool partial, bool restart) override;
    // Returns once every line handed to write() is in the file.
    void drain() override;

    // Names (without directory) of the regular files of the directory that are log files of `prefix`:
    // at least 4 characters longer than the prefix, starting with it and ending in ".log".
    std::set<std::string> list_files(const std::string& prefix) const;

    const std::filesystem::path& directory() const noexcept;
    const std::string& prefix() const noexcept;
    std::size_t max_files() const noexcept;
    std::string current_file() const;
    // Every earlier current file of this sink in this process, ascending (oldest first).
    std::set<std::string> earlier_files() const;

    static bool is_log_file(const std::string& name, const std::string& prefix);

    struct detail;

  private:
    std::unique_ptr<detail> m_detail;
};

// Makes a file sink and registers it; nothing is registered when construction throws.
std::shared_ptr<file_sink> make_file_sink(std::filesystem::path directory, std::string prefix,
                                          std::size_t max_files, log_level level);

} // namespace applog
