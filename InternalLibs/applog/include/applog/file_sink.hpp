#pragma once
// Rotating log files: one file per local day of running, named prefix + UTC YYYYMMDDTHHMMSS + ".log",
// the oldest beyond a maximum deleted. Every file starts with a date notice; a file that is left
// ends with the line "--". Every line is flushed to the file at once.

#include "applog/sink.hpp"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace applog {

class file_sink : public filter_sink {
  public:
    // Opens the first file and prunes; throws std::filesystem::filesystem_error when the directory
    // cannot be listed. A maximum of 0 is taken as 1.
    file_sink(std::filesystem::path directory, std::string prefix, std::size_t max_files, log_level level);
    ~file_sink() override;

    void write(const std::string& text, bool partial, bool restart) override;

    // Names (without directory) of the regular files of the directory that are log files of `prefix`:
    // at least 4 characters longer than the prefix, starting with it and ending in ".log".
    std::set<std::string> list_files(const std::string& prefix) const;

    const std::filesystem::path& directory() const noexcept { return m_directory; }
    const std::string& prefix() const noexcept { return m_prefix; }
    std::size_t max_files() const noexcept { return m_max_files; }
    std::string current_file() const;
    // Every earlier current file of this sink in this process, ascending (oldest first).
    std::set<std::string> earlier_files() const;

    static bool is_log_file(const std::string& name, const std::string& prefix);

  private:
    void open_next();
    void prune_excess();

    const std::filesystem::path m_directory;
    const std::string m_prefix;
    const std::size_t m_max_files;
    std::string m_current;
    std::set<std::string> m_earlier;
    std::ofstream m_stream;
    mutable std::mutex m_mutex;
};

// Makes a file sink and registers it; nothing is registered when construction throws.
std::shared_ptr<file_sink> make_file_sink(std::filesystem::path directory, std::string prefix,
                                          std::size_t max_files, log_level level);

} // namespace applog
