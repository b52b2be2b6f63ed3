/*
 * Checks what the program tells servers about itself and how it finds and verifies them. Version,
 * build and user agent texts are built from a stamp, which can be passed in changed. An endpoint
 * starts from the default of its role, is then overridden by the host option, and finally has its
 * port altered by the flag. The root certificate is the built-in one unless a process-wide runtime
 * setting names a file.
 */
#include "Data/Identity.hpp"

#include "Data/RuntimeSettings.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

using Identity::server_role;

TEST(Identity, VersionTexts) {
    // A copy, so changing its build below leaves the texts built from the default stamp alone.
    auto s = Identity::stamp();
    EXPECT_EQ(Identity::version_string(), "4.0.1.15657");
    EXPECT_EQ(Identity::build_text(), "15657@" + s.build_date + "/" + s.build_host);

    auto ua = Identity::user_agent();
    // The system version after "OS X " depends on the machine, so the start and the end of the
    // text are compared separately.
    EXPECT_EQ(ua.rfind("VLEngine/4.0 (Macintosh; OS X ", 0), 0u) << ua;
    std::string const tail = "; rv:4.0.1.15657)";
    EXPECT_EQ(ua.substr(ua.size() - tail.size()), tail);

    // A build that is not a number drops out of the version, giving "4.0.1" instead of
    // "4.0.1.15657", but still leads the build text.
    s.build = "INTERNAL";
    EXPECT_EQ(Identity::version_string(s), "4.0.1");
    EXPECT_EQ(Identity::build_text(s).rfind("INTERNAL@", 0), 0u);
    EXPECT_EQ(Identity::user_agent(s, "Macintosh", "OS X 6.1.0"),
              "VLEngine/4.0 (Macintosh; OS X 6.1.0; rv:4.0.1)");
    // An empty system text takes its separator along, leaving no "; ;" behind.
    EXPECT_EQ(Identity::user_agent(s, "Macintosh", ""), "VLEngine/4.0 (Macintosh; rv:4.0.1)");
}

TEST(Identity, ServerOptions) {
    using E = Identity::endpoint;
    auto const reg = Identity::default_endpoint(server_role::reg);
    auto const backup = Identity::default_endpoint(server_role::backup);
    EXPECT_EQ(reg.port, "443");
    EXPECT_EQ(Identity::default_endpoint(server_role::proxy).port, "443");
    EXPECT_EQ(backup.port, "8301");

    EXPECT_EQ(Identity::apply_server_options(server_role::reg, std::nullopt, false), reg);
    EXPECT_EQ(Identity::apply_server_options(server_role::reg, "alt.example", false),
              (E{"alt.example", "443"}));
    EXPECT_EQ(Identity::apply_server_options(server_role::reg, "alt.example:99", false),
              (E{"alt.example", "99"}));
    // The port follows the last colon, so the colons of an IPv6 address stay in the host.
    EXPECT_EQ(Identity::apply_server_options(server_role::reg, "::1:99", false), (E{"::1", "99"}));
    EXPECT_EQ(Identity::apply_server_options(server_role::reg, std::nullopt, true), (E{reg.host, "8211"}));
    // For this role the flag replaces the port, even one given in the option: 99 becomes 8211.
    EXPECT_EQ(Identity::apply_server_options(server_role::reg, "alt:99", true), (E{"alt", "8211"}));
    EXPECT_EQ(Identity::apply_server_options(server_role::proxy, std::nullopt, true).port, "8116");
    EXPECT_EQ(Identity::apply_server_options(server_role::backup, std::nullopt, true),
              (E{backup.host, "8311"}));
    // For the backup role the flag adds 10 to the port in effect: 8301 gives 8311, and 9000 from
    // the option gives 9010.
    EXPECT_EQ(Identity::apply_server_options(server_role::backup, "b:9000", true), (E{"b", "9010"}));
}

TEST(Identity, ServiceEngineIdsAreFortyLowerCaseHexDigits) {
    for (std::string id : {Identity::photo_mail_engine_id, Identity::upload_service_engine_id}) {
        ASSERT_EQ(id.size(), 40u) << id;
        for (char c : id)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    // The std::string on one side makes this a comparison of characters, not of pointers.
    EXPECT_NE(std::string(Identity::photo_mail_engine_id), Identity::upload_service_engine_id);
    std::string const prefix = Identity::upload_link_prefix;
    EXPECT_TRUE(prefix.starts_with("https://") && prefix.ends_with("/~")) << prefix;
}

// The built-in root is a certificate that openssl reads; "server-ca" replaces it for every role, and a
// file without a certificate is refused.
TEST(Identity, RootCertificateOfTheServers) {
    db_test::temp_dir temp;
    std::filesystem::path const dir = temp.path();
    std::string const builtin = (dir / "builtin.pem").string();
    // The temporary stream is destroyed at the end of the statement, so the file is complete and
    // closed before openssl opens it.
    std::ofstream(builtin) << Identity::root_certificate();
    auto const read = db_test::run({"openssl", "x509", "-in", builtin, "-noout", "-subject"});
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("Vellumo Server Root"), std::string::npos) << read.out;

    using S = Data::RuntimeSettings;
    EXPECT_EQ(Identity::server_root_certificate(server_role::reg), Identity::root_certificate());
    std::string const other = (dir / "other.pem").string();
    // The body is no decodable certificate; the file's text is expected back unchanged.
    std::string const other_text = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(other) << other_text;
    S::set(S::server_ca, other);
    for (auto role : {server_role::reg, server_role::proxy, server_role::backup})
        EXPECT_EQ(Identity::server_root_certificate(role), other_text);
    // The same path gets new content while the setting stays as it was, so the file has to be read
    // again on the call and not remembered from the loop above.
    std::ofstream(other) << "no certificate";
    EXPECT_THROW(Identity::server_root_certificate(server_role::reg), std::runtime_error);
    // A missing file is an error as well, with no fallback to the built-in root.
    S::set(S::server_ca, (dir / "missing.pem").string());
    EXPECT_THROW(Identity::server_root_certificate(server_role::reg), std::runtime_error);
    // The setting outlives this test; left in place, it would make later certificate lookups in
    // this process throw.
    S::erase(S::server_ca);
}

} // namespace
