/*
 * Checks the three json forms of an id, object, array and string, and the selector that settles
 * which of them a process writes. The selector is the UTC second of the day at start, and the
 * expected forms follow it modulo three. As it stays fixed for the life of a process, other start
 * times are tested by launching this same binary under a frozen clock and reading the selector it
 * prints.
 */
#include "Data/IdForm.hpp"

#include "json/encode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The helper mode of this test binary: with this variable set, the process prints the selector it fixed
// and exits before any test runs. The case below starts the binary so under a frozen clock.
char const print_selector_variable[] = "VL_IDFORM_PRINT_SELECTOR";

// The initializer runs before main, so the helper process leaves before the test framework
// produces output.
[[maybe_unused]] bool const print_selector_mode = [] {
    if (!std::getenv(print_selector_variable)) return false;
    std::printf("selector=%u\n", Data::id_form_selector());
    // _Exit does not flush stdio buffers, and stdout is buffered when it goes to a pipe; without
    // the flush the parent could read nothing.
    std::fflush(stdout);
    std::_Exit(EXIT_SUCCESS);
}();

std::string text(json::value const& v) {
    return json::encode_json(v).str();
}

TEST(IdForm, FormsWrittenForEachSelector) {
    // The remainder by three picks the form: 86398 leaves 1 and gives the array, 86399 leaves 2
    // and gives the string.
    struct {
        unsigned selector;
        char const* written;
    } const cases[] = {
        {0, R"({"img":42})"}, {1, R"(["img",42])"},     {2, R"("img42")"},
        {3, R"({"img":42})"}, {86398, R"(["img",42])"}, {86399, R"("img42")"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text(Data::id_to_json(json::string("img"), 42, Data::id_form_of(c.selector))), c.written)
            << c.selector;
    // The minus sign directly follows the token in the string form.
    EXPECT_EQ(text(Data::id_to_json(json::string("p"), -7, Data::id_form::string)), R"("p-7")");
}

TEST(IdForm, OneFormPerRun) {
    EXPECT_LT(Data::id_form_selector(), 86400u);
    EXPECT_EQ(Data::id_form_selector(), Data::id_form_selector());
    EXPECT_EQ(Data::current_id_form(), Data::id_form_of(Data::id_form_selector()));
    EXPECT_EQ(text(Data::id_to_json(json::string("a"), 1)),
              text(Data::id_to_json(json::string("a"), 1, Data::current_id_form())));
}

TEST(IdForm, SelectorIsTheUtcSecondOfTheDayAtStart) {
    struct {
        char const* time;
        unsigned selector;
    } const cases[] = {
        {"2026-03-01 00:00:00", 0}, {"2026-03-01 00:00:01", 1}, {"2026-03-01 23:59:59", 86399}};
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (auto const& c : cases) {
        // A frozen clock (no "@"), read as UTC; the sanitizer runtime tolerates the preloaded clock.
        std::string const command = std::string("TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 ") +
                                    print_selector_variable + "=1 faketime -f '" + c.time + "' '" + self +
                                    "' 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ::pclose(p);
        // The newline belongs to the search text; without it an expected selector=1 would also
        // match selector=12.
        EXPECT_NE(out.find("selector=" + std::to_string(c.selector) + "\n"), std::string::npos)
            << "at " << c.time << " expected selector=" << c.selector << ", the helper printed:\n"
            << out;
    }
}

} // namespace
