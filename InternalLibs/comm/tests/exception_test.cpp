/*
 * Checks how numeric codes become comm exceptions with a class, a status and texts, and how
 * foreign exceptions become comm ones. The code table drives the first test, which raises every
 * row without a message and then with one. raised() hands back a copy, so a test can inspect the
 * result outside the catch block. The last test runs the other direction: a stored function throws
 * inside a method handler, and dispatch_call must let out a comm::exception with the expected code
 * and text.
 */
#include "comm/exception.hpp"
#include "comm/state.hpp"

#include "json/errors.hpp"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

namespace {

struct code_case {
    unsigned code;
    char const* class_name;
    unsigned status;
    // Serves two checks: what() when no message is given, and code_string() with or without one.
    char const* text;
};

// The error codes are a wire contract: codes, statuses and default texts.
code_case const codes[] = {
    {1, "malformed_call", 400, "method or args is missing or have incorrect type"},
    {2, "method_not_found", 405, "method not found"},
    {3, "permission_denied", 403, "permission denied"},
    {4, "max_reply_size_exceeded", 509, "call succeeded but reply is too large"},
    {5, "logic_error", 412, "logic error; probably an invalid argument"},
    {6, "runtime_error", 500, "runtime error"},
    {7, "unknown_error", 500, "unknown error"},
    {8, "handle_error", 410, "handle error"},
    {9, "not_found_error", 404, "item not found"},
    {10, "connection_failure", 503, "connection failed"},
    {11, "call_timeout", 504, "call timed out"},
    {12, "call_interrupted", 504, "call interrupted"},
    {13, "data_error", 409, "error while processing input data"},
    {14, "lock_error", 423, "failed to obtain lock"},
};

// Returns by value through the base type, so the derived class is lost but code, status and texts
// must survive the copy. Check the class inside a catch block instead.
comm::exception raised(unsigned code, std::string const& message) {
    try {
        comm::raise_exception(code, message);
    } catch (comm::exception const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown for " << code;
    // ADD_FAILURE does not leave the function, so a value is still needed here.
    return comm::unknown_error("");
}

TEST(Exception, EveryCodeHasItsClassStatusAndTexts) {
    for (auto const& c : codes) {
        try {
            comm::raise_exception(c.code);
            ADD_FAILURE() << "code " << c.code << " threw nothing";
        } catch (comm::exception const& e) {
            // The catch is by reference, so typeid sees the thrown class. Its name may be mangled,
            // hence the substring search.
            EXPECT_NE(std::string(typeid(e).name()).find(c.class_name), std::string::npos)
                << "code " << c.code << ": expected class " << c.class_name << ", got " << typeid(e).name();
            EXPECT_EQ(int(e.code()), int(c.code));
            EXPECT_EQ(e.status(), c.status) << "code " << c.code;
            EXPECT_STREQ(e.what(), c.text) << "code " << c.code;
            EXPECT_EQ(e.code_string(), c.text) << "code " << c.code;
        }
        comm::exception const e = raised(c.code, "M");
        EXPECT_STREQ(e.what(), "M");
        // The message replaces what() but leaves the code's own text: for code 9, "M" against
        // "item not found".
        EXPECT_EQ(e.code_string(), c.text);
    }
}

TEST(Exception, CodesOutsideTheTableRaiseUnknownErrorWithTheNumber) {
    struct {
        // Signed, so that -3 can be written; the cast below wraps it to a large unsigned value,
        // and the expected text shows it printed as signed again.
        int code;
        char const* message;
        char const* expected;
    } const cases[] = {
        {0, "", "unknown error: 0"},
        {15, "", "unknown error: 15"},
        {-3, "", "unknown error: -3"},
        {-3, "M", "unknown error: -3 M"},
    };
    for (auto const& c : cases) {
        try {
            comm::raise_exception(static_cast<unsigned>(c.code), c.message);
            ADD_FAILURE() << "nothing thrown";
        } catch (comm::unknown_error const& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST(Exception, PagesAndCauses) {
    comm::not_found_error const e("M");
    EXPECT_STREQ(e.html_what(), "<html><head><title>404 Not Found</title></head>\n<body><h1>Not Found</h1>\n"
                                "<p><code>9</code> M</p>\n</body></html>\n");
    comm::method_not_found const m;
    EXPECT_STREQ(m.what(), "method not found");
    EXPECT_NE(std::string(m.html_what()).find("<title>405 Method Not Allowed</title>"), std::string::npos);
    // The explicit status overrides the 409 that code 13 has in the table. 999 has no reason
    // phrase, so the page falls back to "Invalid Error Code".
    comm::exception const odd(comm::exception::DATA_ERROR, 999, "X");
    EXPECT_STREQ(odd.html_what(),
                 "<html><head><title>999 Invalid Error Code</title></head>\n"
                 "<body><h1>Invalid Error Code</h1>\n<p><code>13</code> X</p>\n</body></html>\n");
    comm::exception copy = comm::unknown_error("");
    {
        // The cause dies with this scope before what() is read, so the exception must hold its own
        // copy of "gone".
        std::runtime_error cause("gone");
        copy = comm::logic_error("", cause);
    }
    EXPECT_STREQ(copy.what(), "logic error; probably an invalid argument (was: gone)");
    EXPECT_EQ(raised(12, "").what(), std::string("call interrupted"));
}

// A method handler that throws what it is told to.
class throwing_endpoint : public comm::state {
  public:
    // Must be set before method "t" is dispatched: calling an empty std::function throws
    // std::bad_function_call.
    std::function<void()> thrower;
    method_handler lookup_method(json::string const& method, json::object const& args) override {
        if (method.str() == "t")
            return [this](state&, json::object const&) -> json::value_puller {
                // Reached through the captured this, so the endpoint has to outlive the handler.
                thrower();
                return json::value_puller();
            };
        return state::lookup_method(method, args);
    }
};

TEST(Exception, DispatchConvertsEveryFamilyAtTheBoundary) {
    struct {
        char const* name;
        // The comm row keeps its text unchanged, while standard exceptions gain a "(was: ...)"
        // suffix. boost::thread_interrupted does not derive from std::exception, so it needs its
        // own conversion. The parse error is expected as 5, not as data_error 13.
        std::function<void()> thrower;
        int code;
        char const* text;
    } const cases[] = {
        {"comm", [] { throw comm::not_found_error("T"); }, 9, "T"},
        {"interrupted", [] { throw boost::thread_interrupted(); }, 12, "call interrupted"},
        {"bad_get", [] { throw json::bad_get("T"); }, 5,
         "logic error; probably an invalid argument (was: T)"},
        {"logic", [] { throw std::logic_error("T"); }, 5,
         "logic error; probably an invalid argument (was: T)"},
        {"parse", [] { throw json::parse_error("T"); }, 5,
         "logic error; probably an invalid argument (was: T)"},
        {"runtime", [] { throw std::runtime_error("T"); }, 6, "runtime error (was: T)"},
        {"other", [] { throw std::bad_alloc(); }, 7, "unknown error (was: std::bad_alloc)"},
    };
    auto ep = boost::make_shared<throwing_endpoint>();
    for (auto const& c : cases) {
        ep->thrower = c.thrower;
        try {
            // An exception outside the comm family would miss the catch below and end the test
            // before the remaining rows run.
            ep->dispatch_call(json::string("t"), json::object(), comm::state::status_function());
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (comm::exception const& e) {
            EXPECT_EQ(int(e.code()), c.code) << c.name;
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
    }
    try {
        // Any name but "t" falls through to the base lookup, which has no "Version" here.
        ep->dispatch_call(json::string("Version"), json::object(), comm::state::status_function());
        ADD_FAILURE() << "Version found";
    } catch (comm::method_not_found const& e) {
        EXPECT_STREQ(e.what(), "method 'Version' was not found");
    }
}

} // namespace
