/*
 * Checks two lookups that answer with text, the reason phrase of a status code and the default
 * port of a url's scheme; an unknown code or scheme gives an empty text and no error.
 */
#include "comm/http_constants.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpConstants, StatusTexts) {
    struct {
        unsigned code;
        char const* text;
    } const cases[] = {
        {200, "OK"},
        {408, "Request Timeout"},
        {414, "Request-URI Too Long"},
        {416, "Requested Range Not Satisfiable"},
        {418, "I'm a teapot"},
        {500, "Internal Server Error"},
        {505, "HTTP Version Not Supported"},
        {530, "User access denied"},
        {306, ""},
        {299, ""},
        {0, ""},
    };
    // The code is streamed into the failure text because the rows share this one assertion line.
    for (auto const& c : cases)
        EXPECT_EQ(comm::http_status_codes::find(c.code), c.text) << c.code;
}

TEST(HttpConstants, DefaultPortsByScheme) {
    EXPECT_EQ(comm::default_port_for_url("http://example.org/x"), "80");
    EXPECT_EQ(comm::default_port_for_url("https://example.org/x"), "443");
    EXPECT_EQ(comm::default_port_for_url("ftp://example.org/x"), "");
}

} // namespace
