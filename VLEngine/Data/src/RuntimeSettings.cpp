/*
 * Keeps the process's settings in one store, filled from the command line and by code. The options
 * with a description enter a shared table as they are constructed, and both parsing and the help
 * text are built from that table. init_runtime_settings puts in the defaults and the folders
 * first; parse_command_line then lays the given arguments over them. Both parse into a fresh map
 * that is merged with the store at the end. Arguments and error texts meant for a log go through
 * masking, which hides the password of the remote login.
 */
#include "Data/RuntimeSettings.hpp"

#include "acquisition/platform.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"

#include <boost/make_shared.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

namespace po = boost::program_options;

namespace Data {

namespace {

// The process-wide store.
po::variables_map& settings_store() {
    // Built on first use, so code that runs while globals are still being constructed finds it
    // ready.
    static po::variables_map store;
    return store;
}

// The described options in declaration order, which is the order of the help text.
std::vector<boost::shared_ptr<po::option_description>>& option_table() {
    // Built on first use as well, because the static options further down append to it during
    // static initialisation, in whatever order the files come. "help" is there from the start and
    // so heads the list; the true means that it takes no value.
    static std::vector<boost::shared_ptr<po::option_description>> table{
        boost::make_shared<po::option_description>("help", new po::untyped_value(true),
                                                   "produce help message")};
    return table;
}

// A number given on the command line: decimal digits only (no sign, so "-1" never wraps around), within
// the option's bounds.
class checked_number : public po::typed_value<unsigned short> {
  public:
    // The null pointer tells the library that there is no variable to write to; the number is read
    // from the store instead.
    checked_number(unsigned short lo, unsigned short hi)
        : po::typed_value<unsigned short>(nullptr), m_lo(lo), m_hi(hi) {}

    // Called by the library with the tokens of one occurrence. A second occurrence of the option,
    // or more than one token, throws before the number is looked at.
    void xparse(boost::any& value_store, std::vector<std::string> const& tokens) const override {
        po::validators::check_first_occurrence(value_store);
        std::string const& s = po::validators::get_single_string(tokens);
        // Five digits are enough for 65535 and keep stoul far from overflow. "99999" passes here
        // and fails the range check below, while "123456", "+80" and an empty value are refused
        // here.
        bool digits = !s.empty() && s.size() <= 5;
        for (char c : s)
            digits = digits && c >= '0' && c <= '9';
        if (!digits) throw po::invalid_option_value(s);
        unsigned long v = std::stoul(s);
        // Both bounds are allowed values. The check must come before the cast, which would turn
        // 65537 into 1.
        if (v < m_lo || v > m_hi) throw out_of_range(s, m_lo, m_hi);
        value_store = boost::any(static_cast<unsigned short>(v));
    }

  private:
    struct out_of_range : po::validation_error {
        out_of_range(std::string const& token, unsigned lo, unsigned hi)
            : po::validation_error(po::validation_error::invalid_option_value, "", token) {
            // The token and the bounds are put into the text at once; %canonical_option% stays as
            // a placeholder, which the library replaces when it knows the option's name.
            m_error_template = "the argument ('" + token +
                               "') for option '%canonical_option%' is out of range (" + std::to_string(lo) +
                               " to " + std::to_string(hi) + ")";
        }
    };

    unsigned short m_lo, m_hi;
};

// The raw pointer is what the library expects: the option_description that receives it takes
// ownership.
po::value_semantic* number(unsigned short lo, unsigned short hi) {
    return new checked_number(lo, hi);
}
po::value_semantic* text() {
    return po::value<std::string>();
}
// A switch takes no value and defaults to false, so a parse yields an entry for each flag, given
// or not.
po::value_semantic* flag() {
    return po::bool_switch();
}

// Lines are 80 columns wide, with at least 40 of them for the descriptions. The result is built
// anew on each call and shares the descriptions with the table.
po::options_description make_description(char const* caption) {
    po::options_description d =
        caption ? po::options_description(caption, 80, 40) : po::options_description(80, 40);
    for (auto const& o : option_table())
        d.add(o);
    return d;
}

// Copies every entry of the process-wide store that `fresh` lacks, then makes `fresh` the store.
void merge_into_store(po::variables_map& fresh) {
    // What is in fresh wins, defaults included. A flag set by an earlier parse therefore goes back
    // to false when a later one lacks it, while a port given earlier and absent now is kept.
    for (auto const& entry : settings_store())
        if (fresh.find(entry.first) == fresh.end()) fresh.insert(entry);
    // The swap leaves the former entries in the caller's map, and they are destroyed with it.
    settings_store().swap(fresh);
}

std::string join_arguments(std::vector<std::string> const& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

// The text of a "remote-ui" value with its password part replaced.
std::string masked_login(std::string const& value) {
    // The user name stays readable: "ann:pw" becomes "ann:***". The cut is at the first colon, so
    // a password may itself contain one. Without a colon nothing shows which part is secret, and
    // the whole value is replaced.
    auto colon = value.find(':');
    return colon == std::string::npos ? std::string("***") : value.substr(0, colon + 1) + "***";
}

} // namespace

// The key is the long name without the short one, so "port,p" is stored under "port". It is read
// from m_description, which must therefore be declared before m_key in the class.
RuntimeSettings::option_base::option_base(char const* name, po::value_semantic const* kind, char const* help)
    : m_description(boost::make_shared<po::option_description>(name, kind, help)),
      m_key(m_description->long_name()) {
    option_table().push_back(m_description);
}

// A setting made this way does not enter the table, so it is missing from the help text and the
// parser does not know it; only code can set it.
RuntimeSettings::option_base::option_base(char const* key) : m_key(key) {}

// Declaration order is the order of the help text.
RuntimeSettings::option_type<bool> const RuntimeSettings::debug("debug,d", flag(), "enable debug mode");
RuntimeSettings::option_type<bool> const RuntimeSettings::headless("headless", flag(),
                                                                   "run headless (don't create tray icon)");
// The lower bound refuses port 0. Without the option there is no entry, as numbers and texts have
// no default.
RuntimeSettings::option_type<unsigned short> const RuntimeSettings::port("port,p", number(1, 65535),
                                                                         "port for local UI connection");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::remote_ui("remote-ui,r", text(),
                               "connect local UI to remote engine (username:password)");
RuntimeSettings::option_type<std::string> const RuntimeSettings::library("library", text(),
                                                                         "open library at specific location");
RuntimeSettings::option_type<bool> const
    RuntimeSettings::auto_accept_invite("auto-accept-invite", flag(),
                                        "auto accept all invites after one minute delay");
// A count of 0 is refused by this and the next two options while the command line is parsed.
RuntimeSettings::option_type<unsigned short> const
    RuntimeSettings::event_threads("event_threads", number(1, max_event_threads),
                                   "number of threads to service global event loop");
RuntimeSettings::option_type<unsigned short> const
    RuntimeSettings::detection_threads("detection_threads", number(1, max_detection_threads),
                                       "number of threads used for face detection");
RuntimeSettings::option_type<unsigned short> const
    RuntimeSettings::comm_threads("comm_threads", number(1, max_comm_threads),
                                  "number of threads used for UI communication");
RuntimeSettings::option_type<bool> const
    RuntimeSettings::jpeg_locking("jpeg-locking", flag(),
                                  "do extra locking when loading and saving jpeg data");
RuntimeSettings::option_type<bool> const
    RuntimeSettings::tiff_locking("tiff-locking", flag(), "do extra locking when loading tiff data");
RuntimeSettings::option_type<bool> const
    RuntimeSettings::png_locking("png-locking", flag(), "do extra locking when loading png data");
RuntimeSettings::option_type<bool> const RuntimeSettings::reg_test("reg-test", flag(),
                                                                   "use development registration server");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::reg("reg", text(), "use alternate registration server (host:port)");
RuntimeSettings::option_type<bool> const RuntimeSettings::proxy_test("proxy-test", flag(),
                                                                     "use development proxy server");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::proxy("proxy", text(), "use alternate proxy server (host:port)");
RuntimeSettings::option_type<bool> const RuntimeSettings::backup_test("backup-test", flag(),
                                                                      "use development backup server");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::backup("backup", text(), "use alternate backup server (host:port)");
RuntimeSettings::option_type<std::string> const RuntimeSettings::partner("partner,b", text(),
                                                                         "partner id for branding");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::models_path("models-path", text(), "folder of the face library's models");
RuntimeSettings::option_type<bool> const
    RuntimeSettings::detection_queue_only("detection-queue-only", flag(),
                                          "detect no faces (photos stay queued)");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::server_ca("server-ca", text(), "root certificate for server links (PEM file)");
RuntimeSettings::option_type<std::string> const
    RuntimeSettings::dlnotify("dlnotify", text(), "use alternate download notice host (host:port)");

// These settings have no description; init_runtime_settings fills in the two folders.
RuntimeSettings::option_type<std::filesystem::path> const RuntimeSettings::user_directory("user_directory");
RuntimeSettings::option_type<std::filesystem::path> const
    RuntimeSettings::thumbnail_directory("thumbnail_directory");
RuntimeSettings::option_type<std::shared_ptr<applog::file_sink>> const
    RuntimeSettings::file_logger("file_logger");

// Afterwards lookup gives the empty value for this option, as if it had never been set. Erasing an
// option that is not there does nothing.
void RuntimeSettings::erase(option_base const& option) {
    settings_store().erase(option.key());
}

// The result refers into the store, so it must not be kept across an erase or a merge, which
// destroys the former entries. A missing key gives one shared empty value, so callers need to test
// empty() before they read a type from it.
po::variable_value const& RuntimeSettings::lookup(std::string const& key) {
    static po::variable_value const empty;
    auto const& store = settings_store();
    auto it = store.find(key);
    return it == store.end() ? empty : it->second;
}

// Presence says little about a flag, which has an entry after a parse even when it was not given.
// It does tell whether "help" was given, since that option has no default.
bool RuntimeSettings::contains(std::string const& key) {
    return settings_store().count(key) != 0;
}

// Adds the entry or replaces the one that is there. The map is reached through its base class
// because the operator[] of variables_map only reads. The true marks the value as a default, that
// is, as not given by a user.
void RuntimeSettings::store_value(std::string const& key, boost::any value) {
    std::map<std::string, po::variable_value>& entries = settings_store();
    entries[key] = po::variable_value(std::move(value), true);
}

void init_runtime_settings() {
    po::variables_map fresh;
    // A command line with nothing but a program name yields just the defaults, so the flags are in
    // the store as false before the real arguments are parsed.
    char const* no_args[] = {"VLEngine"};
    po::store(po::parse_command_line(1, no_args, make_description(nullptr)), fresh);
    po::notify(fresh);
    merge_into_store(fresh);

    auto const base = platform::application_support_folder();
    RuntimeSettings::set(RuntimeSettings::user_directory, base / "Corvantis Inc." / "Vellumo");
    RuntimeSettings::set(RuntimeSettings::thumbnail_directory,
                         base / "Corvantis Inc." / "Vellumo" / "ThumbNails");
}

namespace {

// The arguments as they may be shown, with the password of "remote-ui" masked.
std::vector<std::string> loggable_arguments(int argc, char const* const argv[]) {
    // The copy keeps the positions of argv, program name included; loggable_error relies on this
    // when it pairs the two by index.
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) return args;
    try {
        // Find the value of "remote-ui" whatever its spelling ("--remote-ui=v", "--remote-ui v",
        // "-r v", "-rv", "-dr v", an abbreviated long name) and mask it in the tokens it came from.
        auto parsed = po::command_line_parser(argc, argv).options(make_description(nullptr)).run();
        for (auto const& o : parsed.options) {
            if (o.string_key != RuntimeSettings::remote_ui.key() || o.value.empty()) continue;
            std::string const& value = o.value.front();
            for (auto& arg : args) {
                bool from_option = false;
                // Tokens are compared by their text, so a different argument that reads the same
                // is masked too.
                for (auto const& t : o.original_tokens)
                    from_option = from_option || t == arg;
                // Only the end of the token is replaced: "-rann:pw" becomes "-rann:***" and
                // "--remote-ui=ann:pw" becomes "--remote-ui=ann:***". A separate "--remote-ui"
                // does not end in the value and stays as it is.
                if (from_option && arg.size() >= value.size() &&
                    arg.compare(arg.size() - value.size(), value.size(), value) == 0)
                    arg = arg.substr(0, arg.size() - value.size()) + masked_login(value);
            }
        }
        return args;
    } catch (std::exception const&) {
        // A command line the parser refuses: mask every argument that may carry the login. A long
        // name that abbreviates "remote-ui" carries it after "=" or in the next argument; a group of
        // short options carries it after an "r" (unless a value-taking "p" or "b" came first) or, when
        // the "r" ends the group, in the next argument; and any text after a colon may be a password.
        std::string const remote_long = RuntimeSettings::remote_ui.key();
        // Set when the login is expected in the following argument. That one is then masked whole,
        // even if it looks like another option.
        bool next_is_value = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string& arg = args[i];
            if (next_is_value) {
                arg = "***";
                next_is_value = false;
                continue;
            }
            std::string const original = arg;
            if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
                auto eq = arg.find('=');
                // Without "=" the length is npos and the name runs to the end. In "--rem=ann:pw"
                // the "=" is at 5, so three characters from position 2 give "rem".
                std::string const name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
                // True when the name is a beginning of "remote-ui": "rem" matches and "reg" does
                // not. One as short as "re" counts as well, although it could also mean another
                // option.
                if (remote_long.compare(0, name.size(), name) == 0) {
                    if (eq == std::string::npos)
                        next_is_value = true;
                    else
                        arg = arg.substr(0, eq + 1) + masked_login(arg.substr(eq + 1));
                }
            } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
                // Walks the group up to the first letter that takes a value. In "-drann:pw" the
                // "d" is passed over and the "r" makes the rest the login, giving "-drann:***". In
                // "-bred" the "b" ends the walk, since "red" is its value.
                for (std::size_t j = 1; j < arg.size(); ++j) {
                    if (arg[j] == 'p' || arg[j] == 'b') break;
                    if (arg[j] != 'r') continue;
                    if (j + 1 == arg.size())
                        next_is_value = true;
                    else
                        arg = arg.substr(0, j + 1) + masked_login(arg.substr(j + 1));
                    break;
                }
            }
            // Reached with an argument that the branches above did not change. Harmless text is
            // cut as well: "host:8080" becomes "host:***".
            if (arg == original)
                if (auto colon = arg.find(':'); colon != std::string::npos)
                    arg = arg.substr(0, colon + 1) + "***";
        }
        return args;
    }
}

} // namespace

std::string loggable_command_line(int argc, char const* const argv[]) {
    return join_arguments(loggable_arguments(argc, argv));
}

// Parser errors may quote the argument they complain about, so each argument that masking changed
// is replaced in the message by its masked form.
std::string loggable_error(std::string message, int argc, char const* const argv[]) {
    auto const masked = loggable_arguments(argc, argv);
    // Longer arguments first, so that one that contains another is replaced whole.
    std::vector<std::size_t> order;
    // Arguments that masking left alone need no replacing, and the program name at index 0 is
    // passed over.
    for (std::size_t i = 1; i < masked.size(); ++i)
        if (masked[i] != argv[i]) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return std::strlen(argv[a]) > std::strlen(argv[b]); });
    for (std::size_t i : order) {
        std::string const original = argv[i];
        if (original.empty()) continue;
        // The search goes on behind the inserted text. An argument "a:" is masked as "a:***",
        // which contains "a:" again, so a search from the same place would never end.
        for (auto at = message.find(original); at != std::string::npos;
             at = message.find(original, at + masked[i].size()))
            message.replace(at, original.size(), masked[i]);
    }
    return message;
}

// Returns false when the help text was asked for and printed. Errors of the parser pass to the
// caller; the merge comes after parsing, so the store is then unchanged.
bool parse_command_line(int argc, char const* const argv[]) {
    // Logged before parsing, so that a command line the parser refuses is in the log too.
    APPLOG(applog::log_level::info) << "command line: " << loggable_command_line(argc, argv);

    po::variables_map fresh;
    po::store(po::command_line_parser(argc, argv).options(make_description(nullptr)).run(), fresh);
    APPLOG(applog::log_level::debug) << "command line notify";
    po::notify(fresh);
    merge_into_store(fresh);
    APPLOG(applog::log_level::debug) << "command line parse done";

    // Asks the merged store, so the merge has to come first.
    if (RuntimeSettings::contains("help")) {
        std::cout << make_description("Allowed options") << std::endl;
        std::cout.flush();
        return false;
    }
    return true;
}

} // namespace Data
