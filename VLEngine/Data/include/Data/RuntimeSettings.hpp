#pragma once
// The settings of one engine run: the command-line options, declared once here as typed option
// handles, and the internal settings the engine sets itself. Filled before any service starts
// (init_runtime_settings, then parse_command_line) and read anywhere afterwards:
//
//     if (Data::is_set(Data::RuntimeSettings::event_threads))
//         n = Data::RuntimeSettings::get(Data::RuntimeSettings::event_threads);

#include <boost/any.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/shared_ptr.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace boost::program_options {
class option_description;
class value_semantic;
} // namespace boost::program_options

namespace applog {
class file_sink;
}

namespace Data {

class RuntimeSettings {
  public:
    class option_base {
      public:
        // A described option: `name` is the long name, or "long,short"; `kind` is owned from here on.
        option_base(char const* name, boost::program_options::value_semantic const* kind, char const* help);
        // An internal setting with no command-line form.
        explicit option_base(char const* key);

        std::string const& key() const { return m_key; }
        boost::shared_ptr<boost::program_options::option_description> const& description() const {
            return m_description;
        }

      private:
        boost::shared_ptr<boost::program_options::option_description> m_description;
        std::string m_key;
    };

    template <class T> class option_type : public option_base {
      public:
        using option_base::option_base;
    };

    // The stored entry of `key`; an empty entry when there is none.
    static boost::program_options::variable_value const& lookup(std::string const& key);
    static bool contains(std::string const& key);

    // The stored value; throws boost::bad_any_cast when there is none or it is of another kind.
    template <class T> static T const& get(option_type<T> const& option) {
        return boost::any_cast<T const&>(lookup(option.key()).value());
    }
    // Stores a value under the option's key (with the default mark), replacing any earlier one.
    template <class T> static void set(option_type<T> const& option, T const& value) {
        store_value(option.key(), boost::any(value));
    }

    // The options, in the order the help lists them ("help" comes first and has no handle).
    static option_type<bool> const debug;
    static option_type<bool> const headless;
    static option_type<unsigned short> const port;
    static option_type<std::string> const remote_ui;
    static option_type<std::string> const library;
    static option_type<bool> const auto_accept_invite;
    static option_type<unsigned short> const event_threads;
    static option_type<unsigned short> const detection_threads;
    static option_type<unsigned short> const comm_threads;
    static option_type<bool> const jpeg_locking;
    static option_type<bool> const tiff_locking;
    static option_type<bool> const png_locking;
    static option_type<bool> const reg_test;
    static option_type<std::string> const reg;
    static option_type<bool> const proxy_test;
    static option_type<std::string> const proxy;
    static option_type<bool> const backup_test;
    static option_type<std::string> const backup;
    static option_type<std::string> const partner;
    static option_type<std::string> const models_path;

    // Internal settings.
    static option_type<std::filesystem::path> const user_directory;
    static option_type<std::filesystem::path> const thumbnail_directory;
    static option_type<std::shared_ptr<applog::file_sink>> const file_logger;

  private:
    static void store_value(std::string const& key, boost::any value);
};

template <class T> bool is_set(RuntimeSettings::option_type<T> const& option) {
    return RuntimeSettings::contains(option.key());
}

// Bounds of the numeric options; values outside are refused by the command-line parser.
inline constexpr unsigned short max_event_threads = 256;
inline constexpr unsigned short max_detection_threads = 64;
inline constexpr unsigned short max_comm_threads = 256;

// The defaults pass: every switch false, the user and thumbnail folders set.
void init_runtime_settings();

// The command-line pass over the first `argc` arguments. Returns false when "help" was given (the help
// text is then on standard output). Throws boost::program_options::error for a command line it
// refuses (unknown option, missing or malformed value, number out of range, repeated option).
bool parse_command_line(int argc, char const* const argv[]);

// The command line as it may be logged: the arguments joined by blanks, with the password of
// "remote-ui" left out in every spelling.
std::string loggable_command_line(int argc, char const* const argv[]);

// The message of a refused command line as it may be shown: every argument that may carry that
// password appears masked as in loggable_command_line.
std::string loggable_error(std::string message, int argc, char const* const argv[]);

} // namespace Data
