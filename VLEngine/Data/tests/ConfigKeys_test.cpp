#include "Data/ConfigKeys.hpp"
#include "Data/TableNames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace LK = Data::Lib::ConfigKeys;
namespace UK = Data::User::ConfigKeys;
using Data::config_value_type;

std::vector<std::string> texts(std::vector<Data::config_key_info> const& table) {
    std::vector<std::string> out;
    for (auto const& e : table)
        out.push_back(*e.key);
    return out;
}

TEST(ConfigKeys, LibraryKeysInOrder) {
    std::vector<std::string> const expected{"db/guid",
                                            "db/description",
                                            "db/soft_delete_count",
                                            "db/prev_transfer_id",
                                            "account/",
                                            "/backup/enable",
                                            "/sharing/enable",
                                            "/table/album_permissions",
                                            "backup/",
                                            "backup/last_id",
                                            "backup/last_date_local",
                                            "backup/last_date_server",
                                            "recognition/suspect_threshold",
                                            "ui/"};
    EXPECT_EQ(texts(LK::table()), expected);
    EXPECT_EQ(Data::Lib::TableNames::Config, "main.config_vars");
}

TEST(ConfigKeys, UserKeysInOrder) {
    std::vector<std::string> const expected{"db/min_version",
                                            "library_basepath",
                                            "random/seed",
                                            "reg/",
                                            "reg/rsakey",
                                            "reg/last_version",
                                            "reg/last_local_date",
                                            "reg/last_server_date",
                                            "reg/last_stats_date",
                                            "reg/user/",
                                            "reg/user/FirstName",
                                            "reg/user/LastName",
                                            "reg/user/Email",
                                            "reg/user/RequestConfirmationEmail",
                                            "reg/user/EmailDateSent",
                                            "reg/user/EmailConfirmed",
                                            "reg/user/AccountId",
                                            "reg/user/AccountSecret",
                                            "remote/",
                                            "remote/certificate",
                                            "remote/online",
                                            "remote/display_name",
                                            "remote/display_email",
                                            "remote/display_photo",
                                            "remote/display_sn",
                                            "remote/display_sn_next",
                                            "remote/quiverly/enabled",
                                            "remote/enabled",
                                            "remote/username",
                                            "remote/password",
                                            "remote/update_date",
                                            "remote/issuer_certificate",
                                            "backup/",
                                            "backup/enabled",
                                            "usage/",
                                            "usage/engine_count",
                                            "usage/engine_total",
                                            "usage/ui_",
                                            "usage/ui_total",
                                            "usage/ui_focused",
                                            "usage/ui_active",
                                            "usage/email_total",
                                            "usage/email_photos_total",
                                            "email/",
                                            "email/provider",
                                            "email/username",
                                            "email/password"};
    EXPECT_EQ(texts(UK::table()), expected);
    EXPECT_EQ(Data::User::TableNames::Config, "main.config_vars");
}

TEST(ConfigKeys, TypesAndDefaults) {
    struct type_case {
        Data::config_key_info const* entry;
        config_value_type type;
        json::value default_value;
    };
    type_case const cases[] = {
        {LK::find("db/guid"), config_value_type::string, {}},
        {LK::find("db/soft_delete_count"), config_value_type::integer, json::value(1LL)},
        {LK::find("db/prev_transfer_id"), config_value_type::integer, {}},
        {LK::find("recognition/suspect_threshold"), config_value_type::real, json::value(1.0)},
        {LK::find("backup/last_date_local"), config_value_type::time, {}},
        {LK::find("backup/last_id"), config_value_type::any, {}},
        {LK::find("ui/"), config_value_type::prefix, {}},
        {LK::find("account/a$b/sharing/enable"), config_value_type::suffix, {}},
        {LK::find("account/x/table/album_permissions"), config_value_type::suffix, {}},
        {UK::find("db/min_version"), config_value_type::integer, {}},
        {UK::find("random/seed"), config_value_type::binary, {}},
        {UK::find("reg/last_local_date"), config_value_type::time, {}},
        {UK::find("remote/display_photo"), config_value_type::binary, {}},
        {UK::find("usage/engine_total"), config_value_type::real, {}},
        {UK::find("reg/user/EmailConfirmed"), config_value_type::boolean, {}},
    };
    for (auto const& c : cases) {
        ASSERT_NE(c.entry, nullptr);
        EXPECT_EQ(c.entry->type, c.type) << *c.entry->key;
        EXPECT_EQ(c.entry->default_value, c.default_value) << *c.entry->key;
    }
    // The suffix entry of an account-scoped key is the matching suffix.
    EXPECT_EQ(*LK::find("account/a$b/sharing/enable")->key, "/sharing/enable");
    for (char const* key : {"ui/sortOrder", "account/x", "db/other", "reg/user/AccountId", ""})
        EXPECT_EQ(LK::find(key), nullptr) << key;
    EXPECT_EQ(UK::find("db/guid"), nullptr);
}

TEST(ConfigKeys, AccountScopedKeys) {
    struct account_case {
        char const* account_id;
        std::string const& suffix;
        char const* key;
    };
    account_case const cases[] = {
        {"a/b", LK::sharing_enable_suffix, "account/a$b/sharing/enable"},
        {"12345", LK::backup_enable_suffix, "account/12345/backup/enable"},
        {"x", LK::album_permissions_suffix, "account/x/table/album_permissions"},
        {"/a//b/", LK::sharing_enable_suffix, "account/$a$$b$/sharing/enable"},
        {"", LK::backup_enable_suffix, "account//backup/enable"},
        {"a$b", LK::sharing_enable_suffix, "account/a$b/sharing/enable"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(LK::account_key(c.account_id, c.suffix), c.key) << c.account_id;
}

TEST(ConfigKeys, AlbumPermissionKeysAndTableNames) {
    struct key_case {
        char const* key;
        bool matches;
    };
    key_case const keys[] = {
        {"account/a/table/album_permissions", true},
        {"account/a$b/table/album_permissions", true},
        {"account//table/album_permissions", true},
        // What a LIKE pattern would also let through: other case, "_" as any character.
        {"account/a/TABLE/album_permissions", false},
        {"ACCOUNT/a/table/album_permissions", false},
        {"account/a/table/albumXpermissions", false},
        {"account/table/album_permissions", false},
        {"ui/account/a/table/album_permissions", false},
        {"account/a/table/album_permissions/", false},
    };
    for (auto const& c : keys)
        EXPECT_EQ(LK::is_album_permissions_key(c.key), c.matches) << c.key;

    key_case const names[] = {
        {"album_perms_1", true},
        {"album_perms_0042", true},
        {"album_perms_", false},
        {"album_perms_12a", false},
        {"album_perms_1; DROP TABLE images", false},
        {"ALBUM_PERMS_1", false},
        {"album_perms_-1", false},
        {"main.album_perms_1", false},
        {"", false},
    };
    for (auto const& c : names)
        EXPECT_EQ(LK::is_album_permissions_table_name(c.key), c.matches) << c.key;
}

TEST(ConfigKeys, LibraryConfigNameMapping) {
    struct name_case {
        std::string name;
        bool prefixed;
        std::string key;
    };
    name_case const cases[] = {
        {"sortOrder", false, "ui/sortOrder"},
        {"db/description", true, "db/description"},
        {"db/guid", true, "db/guid"},
        {"Ab/c", false, "ui/Ab/c"},
        {"/x", false, "ui//x"},
        {"x", false, "ui/x"},
        {"abc/", true, "abc/"},
        {"a/b/c", true, "a/b/c"},
        {"ui/x", true, "ui/x"},
        {"a1/x", false, "ui/a1/x"},
        {"a_b/x", false, "ui/a_b/x"},
        {"a b/x", false, "ui/a b/x"},
        {"\xc3\xa9/x", false, "ui/\xc3\xa9/x"},
        {"abc", false, "ui/abc"},
        {"", false, "ui/"},
        {"/", false, "ui//"},
        {"account/a$b/sharing/enable", true, "account/a$b/sharing/enable"},
        {std::string("a\0/x", 4), false, std::string("ui/a\0/x", 7)},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(LK::has_key_prefix(c.name), c.prefixed) << c.name;
        EXPECT_EQ(LK::library_config_key(c.name), c.key) << c.name;
    }
}

TEST(ConfigKeys, LibraryConfigReadFallsBackToTheNameThenTheDefault) {
    std::map<std::string, json::value> const stored{
        {"ui/both", json::value(1LL)},          {"both", json::value(2LL)},
        {"only_plain", json::value(3LL)},       {"ui/only_ui", json::value(4LL)},
        {"db/description", json::value("lib")}, {"ui/null_ui", json::value()},
        {"null_ui", json::value(5LL)},
    };
    std::vector<std::string> reads;
    auto const read = [&](std::string const& key) {
        reads.push_back(key);
        auto const it = stored.find(key);
        return it == stored.end() ? json::value() : it->second;
    };
    struct read_case {
        char const* name;
        json::value expected;
        std::vector<std::string> keys_read;
    };
    json::value const fallback(9LL);
    read_case const cases[] = {
        {"both", json::value(1LL), {"ui/both"}},
        {"only_plain", json::value(3LL), {"ui/only_plain", "only_plain"}},
        {"only_ui", json::value(4LL), {"ui/only_ui"}},
        {"db/description", json::value("lib"), {"db/description"}},
        {"null_ui", json::value(5LL), {"ui/null_ui", "null_ui"}},
        {"x", fallback, {"ui/x", "x"}},
        {"db/missing", fallback, {"db/missing"}},
    };
    for (auto const& c : cases) {
        reads.clear();
        EXPECT_EQ(LK::read_library_config(c.name, fallback, read), c.expected) << c.name;
        EXPECT_EQ(reads, c.keys_read) << c.name;
    }
}

TEST(ConfigKeys, InternalLibraryKeys) {
    struct internal_case {
        char const* key;
        bool internal;
    };
    internal_case const cases[] = {
        {"db/guid", true},
        {"DB/GUID", true},
        {"db/soft_delete_count", true},
        {"db/prev_transfer_id", true},
        {"account/a$b/sharing/enable", true},
        {"account/a/backup/enable", true},
        {"account/a/table/album_permissions", true},
        {"account/a/TABLE/albumXpermissions", true},
        {"account/", true},
        {"backup/last_id", true},
        {"backup/anything", true},
        {"db/description", false},
        {"recognition/suspect_threshold", false},
        {"ui/db/guid", false},
        {"ui/sortOrder", false},
        {"db/guid2", false},
        {"accounts/x", false},
        {"", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(LK::is_internal(c.key), c.internal) << c.key;

    // What an interface-chosen name reaches once mapped.
    internal_case const names[] = {
        {"db/guid", true},
        {"account/x/sharing/enable", true},
        {"account/x/table/album_permissions", true},
        {"backup/last_id", true},
        {"Db/guid", false},
        {"guid", false},
        {"db/description", false},
        {"sortOrder", false},
    };
    for (auto const& c : names)
        EXPECT_EQ(LK::is_internal(LK::library_config_key(c.key)), c.internal) << c.key;
}

TEST(ConfigKeys, InternalAndSecretUserKeys) {
    struct user_case {
        std::string key;
        bool internal;
        bool secret;
    };
    user_case const cases[] = {
        {"reg/user/AccountId", true, false},
        {"reg/user/accountid", true, false},
        {"reg/user/AccountSecret", true, true},
        {"reg/user/EmailConfirmed", true, false},
        {"reg/user/FirstName", false, false},
        {"reg/user/Email", false, false},
        {"reg/user/RequestConfirmationEmail", false, false},
        {"reg/user/Anything", false, false},
        {"reg/rsakey", true, true},
        {"remote/password", true, true},
        {"remote/anything", true, false},
        {"email/password", true, true},
        {"random/seed", true, true},
        {"usage/ui_total", false, false},
        {"usage/ui_other", false, false},
        {"usage/engine_count", true, false},
        {"backup/enabled", true, false},
        {"library_basepath", true, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(UK::is_internal(c.key), c.internal) << c.key;
        EXPECT_EQ(UK::is_secret(c.key), c.secret) << c.key;
    }
    EXPECT_TRUE(UK::is_internal(UK::reg_user_prefix + "AccountId"));
    EXPECT_FALSE(UK::is_internal(UK::usage_ui_prefix + "focused"));
}

} // namespace
