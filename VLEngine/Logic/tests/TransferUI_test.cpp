// Remote-UI mode in-process: the split of the "remote-ui" text, the bytes of a forwarded HTTP reply,
// the waits and endpoint after a link ends, and the refusal of a session while no link stands.

#include "Logic/TransferUI.hpp"
#include "comm/exception.hpp"

#include <gtest/gtest.h>

namespace transfer_ui_test_cases {

TEST(TransferUI, LoginTextSplit) {
    struct row {
        char const* text;
        char const* user;
        char const* password;
    };
    for (row const& r : {row{"alice:pw", "alice", "pw"}, row{"alice", "alice", ""}, row{"alice::pw", "alice", "pw"},
                         row{"alice:pw:rest", "alice", "pw"}, row{":pw", "", "pw"}, row{"", "", ""},
                         row{"alice:", "alice", ""}, row{"a:::b:c", "a", "b"}}) {
        SCOPED_TRACE(r.text);
        auto const [user, password] = Logic::TransferUIFactory::split_login(r.text);
        EXPECT_EQ(user, r.user);
        EXPECT_EQ(password, r.password);
    }
}

TEST(TransferUI, HttpReplyContent) {
    json::object http_args;
    http_args[json::string("HTTP-Headers")] = json::value(json::object());
    json::object reply;
    reply[json::string("Content")] = json::value(json::string("aGVsbG8="));
    reply[json::string("Content-Type")] = json::value(json::string("text/plain"));
    json::value const converted = Logic::TransferUI::http_reply(http_args, json::value(reply));
    EXPECT_EQ(converted.get<json::object>()[json::string("Content")].get<json::binary>(),
              json::value(json::string("aGVsbG8=")).to_binary());
    // not an HTTP call: unchanged
    EXPECT_EQ(Logic::TransferUI::http_reply(json::object(), json::value(reply)), json::value(reply));
    // without "Content-Type": unchanged
    json::object bare = reply;
    bare.erase(json::string("Content-Type"));
    EXPECT_EQ(Logic::TransferUI::http_reply(http_args, json::value(bare)), json::value(bare));
    // "Content" neither text nor binary: an error reply
    reply[json::string("Content")] = json::value(42);
    EXPECT_THROW(Logic::TransferUI::http_reply(http_args, json::value(reply)), comm::logic_error);
}

TEST(TransferUI, WaitsAfterALinkEnds) {
    auto s = Logic::TransferUIManager::default_settings();
    s.default_host = "relay.invalid";
    s.default_port = "443";
    auto m = Logic::TransferUIManager::create(json::value("alice"), json::value("pw"), s);
    EXPECT_THROW(m->get_connection(), comm::connection_failure);
    Logic::TransferUIConnectionStatus redirected;
    redirected.state = 1;
    json::object to;
    to[json::string("host")] = json::value(json::string("127.0.0.2"));
    to[json::string("port")] = json::value(4433);
    redirected.redirect = json::value(to);
    EXPECT_EQ(m->after_ending(redirected), 1);
    EXPECT_EQ(m->endpoint(), std::make_pair(std::string("127.0.0.2"), std::string("4433")));
    EXPECT_EQ(m->backoff(), 1u);
    // a redirect with a text port counts as an ordinary ending
    Logic::TransferUIConnectionStatus text_port = redirected;
    to[json::string("port")] = json::value(json::string("4433"));
    text_port.redirect = json::value(to);
    EXPECT_EQ(m->after_ending(text_port), 3600);
    EXPECT_EQ(m->backoff(), 2u);
    for (int i = 2; i <= 10; ++i) {
        EXPECT_EQ(m->after_ending(Logic::TransferUIConnectionStatus()), 3600);
        EXPECT_EQ(m->endpoint().first, "127.0.0.2") << i;
    }
    // the eleventh ending in a row: the built-in endpoint again
    EXPECT_EQ(m->after_ending(Logic::TransferUIConnectionStatus()), 3600);
    EXPECT_EQ(m->backoff(), 2048u);
    EXPECT_EQ(m->endpoint(), std::make_pair(std::string("relay.invalid"), std::string("443")));
    m->stop();
}

TEST(TransferUI, PasswordProofMatchesTheAnsweringSide) {
    // Reference values from sha1sum of the concatenated texts: X = SHA1HEX("salt" + "pw"),
    // Z = SHA1HEX("verifier" + SHA1HEX("challenge" + X)), Confirm = SHA1HEX("verifier" + X).
    auto const p = Logic::TransferUIConnection::password_proof("salt", "challenge", "verifier", "pw");
    EXPECT_EQ(p.password, "808d7831309a0f803f31f4ceeb39d8a6746fec20");
    EXPECT_EQ(p.confirm, "285a7d3a71e495f285156bfb7c1316bd32244d77");
}

} // namespace transfer_ui_test_cases
