/*
 * Checks the process-wide runtime options: their defaults, the accepted spellings, the refused
 * values, the limits, and the masking of the remote password in text meant for logs or standard
 * error. Cases that parse go through isolated, whose child process keeps what one case stores away
 * from the next. Inside the child, parse runs the defaults pass and then the command line, and the
 * case reads the outcome back through S::get and Data::is_set. A case reports by returning text,
 * empty for success, which isolated turns into an exit code. The table of logged command lines
 * needs no child and runs in the test process.
 */
#include "Data/RuntimeSettings.hpp"

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using S = Data::RuntimeSettings;

// The option store is process-wide and only ever grows, so each case runs in a child process of its
// own. `check` returns an empty text on success, else what it expected and what it got; the child
// reports that under the case's name, which the failure in the parent shows.
void isolated(std::string const& what, std::function<std::string()> const& check) {
    SCOPED_TRACE("case: " + what);
    // The exit code alone decides the case, since the empty pattern matches whatever the child
    // wrote to standard error. A failing EXPECT inside check would be lost, because the code comes
    // only from the returned text; a case must therefore return its failure.
    EXPECT_EXIT(
        {
            std::string error;
            try {
                error = check();
            } catch (std::exception const& e) {
                // Lets a case call S::get or parse without guarding them: an unexpected throw
                // becomes a failure that carries the exception's own message.
                error = std::string("expected no exception, got: ") + e.what();
            }
            if (!error.empty()) error = what + ": " + error + "\n";
            std::fputs(error.c_str(), stderr);
            std::fflush(stderr);
            _exit(error.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Parses `args` after the defaults pass; returns parse_command_line's result.
bool parse(std::vector<std::string> args) {
    Data::init_runtime_settings();
    // The program name fills argv[0], so callers list only the options themselves.
    args.insert(args.begin(), "VLEngine");
    // These pointers refer to the strings held by args, so args must not change between filling
    // argv and the end of the call.
    std::vector<char const*> argv;
    for (auto const& a : args)
        argv.push_back(a.c_str());
    return Data::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The arguments as one text, for a case's name.
std::string joined(std::vector<std::string> const& args) {
    std::string text;
    for (auto const& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Only a program_options error counts as a refusal. Another exception passes through to isolated
// and fails the case there, and a help request, which parse reports as false without throwing,
// would count as accepted.
bool refused(std::vector<std::string> args) {
    try {
        parse(std::move(args));
    } catch (boost::program_options::error const&) {
        return true;
    }
    return false;
}

TEST(RuntimeSettings, NoArgumentsGiveDefaults) {
    isolated("no arguments", [] {
        // Has to come before parse, whose defaults pass builds the directories checked below from
        // it. The change stays in the child's environment.
        setenv("XDG_DATA_HOME", "/data/home", 1);
        // The text is wrapped in std::string because the lambda's return type is deduced, so every
        // return in it must have the same type.
        if (!parse({})) return std::string("expected the options parsed, got the help request");
        for (auto const* o :
             {&S::debug, &S::headless, &S::auto_accept_invite, &S::jpeg_locking, &S::tiff_locking,
              &S::png_locking, &S::reg_test, &S::proxy_test, &S::backup_test})
            if (S::get(*o)) return "expected " + o->key() + " false, got true";
        // An option without a default stays unset rather than holding zero or an empty text, so
        // code must ask is_set before get.
        if (Data::is_set(S::port) || Data::is_set(S::library) || Data::is_set(S::remote_ui) ||
            Data::is_set(S::event_threads) || Data::is_set(S::detection_threads) ||
            Data::is_set(S::comm_threads))
            return std::string("expected the options without default unset, got one set");
        if (S::get(S::user_directory) != "/data/home/Corvantis Inc./Vellumo")
            return "expected user_directory /data/home/Corvantis Inc./Vellumo, got " +
                   S::get(S::user_directory).string();
        if (S::get(S::thumbnail_directory) != "/data/home/Corvantis Inc./Vellumo/ThumbNails")
            return "expected thumbnail_directory /data/home/Corvantis Inc./Vellumo/ThumbNails, got " +
                   S::get(S::thumbnail_directory).string();
        // Reading an unset option throws bad_any_cast. Only that type is accepted here; another
        // exception would reach isolated and be reported as a failure.
        try {
            S::get(S::port);
            return std::string("expected get of the unset port to throw, got a value");
        } catch (boost::bad_any_cast const&) {
        }
        return std::string();
    });
}

TEST(RuntimeSettings, ShortAndLongSpellings) {
    // Mixes the forms in one command line: a switch without a value, short names, and long names
    // with the value after an equals sign or as the next argument.
    isolated("-d -p 4321 --event_threads=2 --comm_threads 3 -r u:pw -b acme", [] {
        if (!parse(
                {"-d", "-p", "4321", "--event_threads=2", "--comm_threads", "3", "-r", "u:pw", "-b", "acme"}))
            return std::string("expected the options parsed, got the help request");
        if (!S::get(S::debug)) return std::string("expected debug true, got false");
        if (S::get(S::port) != 4321) return "expected port 4321, got " + std::to_string(S::get(S::port));
        if (S::get(S::event_threads) != 2 || S::get(S::comm_threads) != 3)
            return "expected event_threads 2 and comm_threads 3, got " +
                   std::to_string(S::get(S::event_threads)) + " and " +
                   std::to_string(S::get(S::comm_threads));
        if (S::get(S::remote_ui) != "u:pw" || S::get(S::partner) != "acme")
            return "expected remote_ui u:pw and partner acme, got " + S::get(S::remote_ui) + " and " +
                   S::get(S::partner);
        // Parsing must leave alone the defaults of options that the command line does not mention.
        if (S::get(S::user_directory).empty())
            return std::string("expected user_directory kept from the defaults, got an empty one");
        return std::string();
    });
}

TEST(RuntimeSettings, HelpStillStoresTheOtherOptions) {
    isolated("--help --port 9", [] {
        // Closing the stream affects the child only; the parent's test output goes on.
        std::fclose(stdout); // the help text is not what this case looks at
        // A result of false stands for the help request, yet the options beside it must still have
        // been stored, as the next checks require.
        if (parse({"--help", "--port", "9"})) return std::string("expected the help request, got none");
        if (!Data::is_set(S::port)) return std::string("expected port 9 stored, got it unset");
        if (S::get(S::port) != 9) return "expected port 9 stored, got " + std::to_string(S::get(S::port));
        return std::string();
    });
}

TEST(RuntimeSettings, RefusedCommandLines) {
    // Each row must be refused on its own. Numbers take plain digits only, so a sign, a leading
    // space or trailing letters are refused, as are a missing value and a repeated option. The
    // user_directory setting exists but cannot be given on the command line.
    std::vector<std::vector<std::string>> const cases = {
        {"--bogus"},
        {"--event_threads", "70000"},
        {"--event_threads", "-1"},
        {"--event_threads=-1"},
        {"--event_threads", "0"},
        {"--detection_threads", "0"},
        {"--detection_threads", "65"},
        {"--comm_threads", "257"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "12ab"},
        {"--port", " 12"},
        {"--port", "+12"},
        {"--port"},
        {"--port", "5", "--port", "6"},
        {"--user_directory", "/x"},
        {"--file_logger", "x"},
        {"-x"},
    };
    for (auto const& c : cases) {
        // The lambda may hold c by reference because isolated finishes the case before the loop
        // moves on.
        isolated(joined(c),
                 [&] { return refused(c) ? std::string() : std::string("expected refused, got accepted"); });
    }
}

// Counterpart of the refusals above: port 65535 passes where 65536 fails, 64 detection threads
// pass where 65 fail, and one comm thread is enough.
TEST(RuntimeSettings, BoundsAreAccepted) {
    isolated("--port 65535 --event_threads 256 --detection_threads 64 --comm_threads 1", [] {
        // The result needs no check: a refusal throws, and an option left unset makes S::get
        // throw, and isolated reports both.
        parse({"--port", "65535", "--event_threads", "256", "--detection_threads", "64", "--comm_threads",
               "1"});
        return S::get(S::port) == 65535 && S::get(S::event_threads) == 256 &&
                       S::get(S::detection_threads) == 64 && S::get(S::comm_threads) == 1
                   ? std::string()
                   : "expected 65535, 256, 64 and 1, got " + std::to_string(S::get(S::port)) + ", " +
                         std::to_string(S::get(S::event_threads)) + ", " +
                         std::to_string(S::get(S::detection_threads)) + " and " +
                         std::to_string(S::get(S::comm_threads));
    });
}

// Unlike parse, this runs no defaults pass and expects a text even for a command line that parsing
// would refuse.
std::string loggable(std::vector<std::string> args) {
    args.insert(args.begin(), "VLEngine");
    std::vector<char const*> argv;
    for (auto const& a : args)
        argv.push_back(a.c_str());
    return Data::loggable_command_line(static_cast<int>(argv.size()), argv.data());
}

// The mask replaces what follows the first colon, so a:b:s3cret becomes a:***, and the whole value
// when there is no colon. In refused command lines it also covers near misses of the option:
// --rem=s3cret becomes --rem=***, and -xrs3cret is cut after the r to give -xr***. Values of other
// options, such as --port 99, stay readable.
TEST(RuntimeSettings, LoggedCommandLineNeverShowsTheRemotePassword) {
    struct {
        std::vector<std::string> args;
        // Includes the program name, which args leaves out.
        std::string logged;
    } const cases[] = {
        {{"--remote-ui=alice:s3cret"}, "VLEngine --remote-ui=alice:***"},
        {{"--remote-ui", "alice:s3cret"}, "VLEngine --remote-ui alice:***"},
        {{"-r", "alice:s3cret"}, "VLEngine -r alice:***"},
        {{"-ralice:s3cret"}, "VLEngine -ralice:***"},
        {{"-dr", "alice:s3cret"}, "VLEngine -dr alice:***"},
        {{"--remote=alice:s3cret"}, "VLEngine --remote=alice:***"},
        {{"--remote-ui", "s3cret"}, "VLEngine --remote-ui ***"},
        {{"-d", "--port", "99", "-r", "a:b:s3cret"}, "VLEngine -d --port 99 -r a:***"},
        // Refused command lines are masked conservatively.
        {{"--bogus", "-r", "s3cret"}, "VLEngine --bogus -r ***"},
        {{"--bogus", "--remote-ui=alice:s3cret"}, "VLEngine --bogus --remote-ui=alice:***"},
        {{"--bogus", "--remote-ui=s3cret"}, "VLEngine --bogus --remote-ui=***"},
        {{"--bogus", "--rem=s3cret"}, "VLEngine --bogus --rem=***"},
        {{"--bogus", "--remote", "s3cret"}, "VLEngine --bogus --remote ***"},
        {{"--bogus", "-rs3cret"}, "VLEngine --bogus -r***"},
        {{"--bogus", "-drs3cret"}, "VLEngine --bogus -dr***"},
        {{"--bogus", "-dr", "s3cret"}, "VLEngine --bogus -dr ***"},
        {{"--bogus", "-p", "99", "--library", "/photos"}, "VLEngine --bogus -p 99 --library /photos"},
        {{"--port", "99"}, "VLEngine --port 99"},
        {{"-r=alice:s3cret"}, "VLEngine -r=alice:***"},
        {{"--remote-u", "alice:s3cret", "-p", "5"}, "VLEngine --remote-u alice:*** -p 5"},
        {{"--remote-ui", "alice:s3cret", "--remote-ui", "bob:s3cret"},
         "VLEngine --remote-ui alice:*** --remote-ui bob:***"},
        {{"--bogus", "-xrs3cret"}, "VLEngine --bogus -xr***"},
        {{"--bogus", "--remote-uix=alice:s3cret"}, "VLEngine --bogus --remote-uix=alice:***"},
    };
    for (auto const& c : cases) {
        std::string const text = loggable(c.args);
        EXPECT_EQ(text, c.logged);
        // Guards the table itself: a row whose expected text contained the password would satisfy
        // the comparison above but fails here.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
}

// The message of a refused command line names the refused argument; shown on standard error, it
// must not carry the password either.
TEST(RuntimeSettings, RefusalMessageNeverShowsTheRemotePassword) {
    // The rows are refused for different reasons: an unknown short or long option, an unknown
    // option after a valid password, a repeated option, and a bad value elsewhere. A row that
    // parsed would fail its case.
    std::vector<std::vector<std::string>> const cases = {
        {"-xrs3cret"},
        {"--remote-uix=alice:s3cret"},
        {"-r", "alice:s3cret", "--bogus"},
        {"--remote-ui=alice:s3cret", "--remote-ui=bob:s3cret"},
        {"--remote-ui", "alice:s3cret", "--event_threads", "0"},
    };
    for (auto const& c : cases) {
        isolated(joined(c), [&] {
            // A separate copy with the program name, as loggable_error takes a full argv, while
            // parse below adds the name to its own copy.
            std::vector<std::string> args = c;
            args.insert(args.begin(), "VLEngine");
            std::vector<char const*> argv;
            for (auto const& a : args)
                argv.push_back(a.c_str());
            std::string message;
            try {
                parse(c);
                return std::string("expected refused, got accepted");
            } catch (boost::program_options::error const& e) {
                message = Data::loggable_error(e.what(), static_cast<int>(argv.size()), argv.data());
            }
            // An empty message would pass the search below without showing anything, so it counts
            // as a failure.
            if (message.empty()) return std::string("expected a refusal message, got an empty one");
            if (message.find("s3cret") != std::string::npos)
                return "expected a message without the password, got: " + message;
            return std::string();
        });
    }
    // Arguments without a password stay as they were.
    char const* plain[] = {"VLEngine", "--bogus"};
    // The count of 2 must match the entries of plain. This call stores no options through parse,
    // so it runs without a child.
    EXPECT_EQ(Data::loggable_error("unrecognised option '--bogus'", 2, plain),
              "unrecognised option '--bogus'");
}

} // namespace
