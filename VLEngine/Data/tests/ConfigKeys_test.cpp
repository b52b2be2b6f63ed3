/*
 * Pins down the configuration keys of the library store (LK) and the user store (UK). Both tables
 * are compared entry by entry with lists written out here, and the other tests then ask the
 * functions about single keys: finding an entry, building account keys, mapping an interface's
 * name to a stored key, and telling internal and secret keys apart. Matching differs between them:
 * find and the album permission checks are exact, while is_internal and is_secret ignore letter
 * case. A new, moved or re-marked entry has to be changed in the lists here as well.
 */
#include "Data/ConfigKeys.hpp"
#include "Data/TableNames.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace LK = Data::Lib::ConfigKeys;
namespace UK = Data::User::ConfigKeys;
using Data::config_key_kind;
using Data::config_value_type;

// One expected table row. The kind tells whether the text is a whole key, the start of keys or the
// end of keys. An empty default_value is a JSON null and stands for an entry without a default.
struct entry_case {
    char const* key;
    config_key_kind kind;
    config_value_type type;
    json::value default_value;
    bool internal;
    bool secret;
};

// Every entry of a store's table, in construction order, with its value type, default and marks.
void expect_table(std::vector<Data::config_key_info> const& table, std::vector<entry_case> const& expected) {
    // Keeps the indexing below in range. A failed ASSERT returns from this helper only, so the
    // calling test goes on with its own checks.
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const& e = table[i];
        auto const& c = expected[i];
        EXPECT_EQ(*e.key, c.key) << i;
        EXPECT_EQ(e.kind, c.kind) << c.key;
        EXPECT_EQ(e.type, c.type) << c.key;
        EXPECT_EQ(e.default_value, c.default_value) << c.key;
        EXPECT_EQ(e.internal(), c.internal) << c.key;
        EXPECT_EQ(e.secret(), c.secret) << c.key;
    }
}

TEST(ConfigKeys, LibraryKeysInOrderWithTypesDefaultsAndMarks) {
    using k = config_key_kind;
    using t = config_value_type;
    // Only the soft delete count and the suspect threshold have defaults. The suffix entries begin
    // with a slash and complete keys under "account/", whatever the account id between them is. In
    // this store "backup/" is internal as a whole, unlike the prefix of the same name in the user
    // store.
    std::vector<entry_case> const expected{
        {"db/guid", k::key, t::string, {}, true, false},
        {"db/description", k::key, t::string, {}, false, false},
        {"db/soft_delete_count", k::key, t::integer, json::value(1LL), true, false},
        {"db/prev_transfer_id", k::key, t::integer, {}, true, false},
        {"account/", k::prefix, t::none, {}, true, false},
        {"/backup/enable", k::suffix, t::boolean, {}, true, false},
        {"/sharing/enable", k::suffix, t::boolean, {}, true, false},
        {"/table/album_permissions", k::suffix, t::string, {}, true, false},
        {"backup/", k::prefix, t::none, {}, true, false},
        {"backup/last_id", k::key, t::any, {}, true, false},
        {"backup/last_date_local", k::key, t::time, {}, true, false},
        {"backup/last_date_server", k::key, t::any, {}, true, false},
        {"recognition/suspect_threshold", k::key, t::real, json::value(1.0), false, false},
        {"ui/", k::prefix, t::none, {}, false, false},
    };
    expect_table(LK::table(), expected);
    EXPECT_EQ(Data::Lib::TableNames::Config, "main.config_vars");
    // The loop variable has to be a reference, because its address minus data() gives the index.
    // find must return the entry inside the table itself, so a listed key such as "backup/last_id"
    // has to give its own entry and not the prefix "backup/" above it. Prefix and suffix entries
    // are found by their own text too.
    for (auto const& c : expected)
        EXPECT_EQ(LK::find(c.key), &LK::table()[static_cast<std::size_t>(&c - expected.data())]) << c.key;
}

TEST(ConfigKeys, UserKeysInOrderWithTypesDefaultsAndMarks) {
    using k = config_key_kind;
    using t = config_value_type;
    // None of these entries has a default. The two marks are independent: "email/password" is
    // secret but not internal, while many others are internal without being secret. No prefix here
    // is marked internal, so a key that is not listed gets no mark from the prefix it starts with.
    // "usage/ui_" shows that a prefix need not end in a slash.
    std::vector<entry_case> const expected{
        {"db/min_version", k::key, t::integer, {}, true, false},
        {"library_basepath", k::key, t::string, {}, true, false},
        {"random/seed", k::key, t::binary, {}, true, true},
        {"reg/", k::prefix, t::none, {}, false, false},
        {"reg/rsakey", k::key, t::string, {}, true, true},
        {"reg/last_version", k::key, t::string, {}, true, false},
        {"reg/last_local_date", k::key, t::time, {}, true, false},
        {"reg/last_server_date", k::key, t::time, {}, true, false},
        {"reg/last_stats_date", k::key, t::time, {}, true, false},
        {"reg/user/", k::prefix, t::none, {}, false, false},
        {"reg/user/FirstName", k::key, t::string, {}, false, false},
        {"reg/user/LastName", k::key, t::string, {}, false, false},
        {"reg/user/Email", k::key, t::string, {}, true, false},
        {"reg/user/RequestConfirmationEmail", k::key, t::boolean, {}, false, false},
        {"reg/user/EmailDateSent", k::key, t::string, {}, false, false},
        {"reg/user/EmailConfirmed", k::key, t::boolean, {}, true, false},
        {"reg/user/AccountId", k::key, t::string, {}, true, false},
        {"reg/user/AccountSecret", k::key, t::string, {}, true, true},
        {"remote/", k::prefix, t::none, {}, false, false},
        {"remote/certificate", k::key, t::string, {}, true, false},
        {"remote/online", k::key, t::boolean, {}, true, false},
        {"remote/display_name", k::key, t::string, {}, false, false},
        {"remote/display_email", k::key, t::string, {}, true, false},
        {"remote/display_photo", k::key, t::binary, {}, false, false},
        {"remote/display_sn", k::key, t::integer, {}, true, false},
        {"remote/display_sn_next", k::key, t::integer, {}, true, false},
        {"remote/quiverly/enabled", k::key, t::boolean, {}, false, false},
        {"remote/enabled", k::key, t::boolean, {}, true, false},
        {"remote/username", k::key, t::string, {}, true, false},
        {"remote/password", k::key, t::string, {}, true, true},
        {"remote/update_date", k::key, t::time, {}, true, false},
        {"remote/issuer_certificate", k::key, t::string, {}, true, false},
        {"backup/", k::prefix, t::none, {}, false, false},
        {"backup/enabled", k::key, t::boolean, {}, false, false},
        {"usage/", k::prefix, t::none, {}, false, false},
        {"usage/engine_count", k::key, t::integer, {}, true, false},
        {"usage/engine_total", k::key, t::real, {}, true, false},
        {"usage/ui_", k::prefix, t::none, {}, false, false},
        {"usage/ui_total", k::key, t::real, {}, false, false},
        {"usage/ui_focused", k::key, t::real, {}, false, false},
        {"usage/ui_active", k::key, t::real, {}, false, false},
        {"usage/email_total", k::key, t::integer, {}, true, false},
        {"usage/email_photos_total", k::key, t::integer, {}, true, false},
        {"email/", k::prefix, t::none, {}, false, false},
        {"email/provider", k::key, t::string, {}, false, false},
        {"email/username", k::key, t::string, {}, false, false},
        {"email/password", k::key, t::string, {}, false, true},
    };
    expect_table(UK::table(), expected);
    EXPECT_EQ(Data::User::TableNames::Config, "main.config_vars");
    // Checks the position as for the library store, and also that is_secret, which takes just the
    // key, agrees with the mark in the table.
    for (auto const& c : expected) {
        EXPECT_EQ(UK::find(c.key), &UK::table()[static_cast<std::size_t>(&c - expected.data())]) << c.key;
        EXPECT_EQ(UK::is_secret(c.key), c.secret) << c.key;
    }
}

TEST(ConfigKeys, FindingAnAccountScopedKeyGivesItsSuffix) {
    struct suffix_case {
        char const* key;
        char const* suffix; // null: not in the table
    };
    // An account id may be empty, as in "account//sharing/enable", but the suffix has to end the
    // key, so a further slash is a miss. "ui/sortOrder" starts with a listed prefix and is still
    // not found: a prefix entry answers to its own text only.
    suffix_case const cases[] = {
        {"account/a$b/sharing/enable", "/sharing/enable"},
        {"account/12345/backup/enable", "/backup/enable"},
        {"account/x/table/album_permissions", "/table/album_permissions"},
        {"account//sharing/enable", "/sharing/enable"},
        {"ui/sortOrder", nullptr},
        {"account/x", nullptr},
        {"account/x/sharing/enable/", nullptr},
        {"db/other", nullptr},
        {"reg/user/AccountId", nullptr},
        {"", nullptr},
    };
    for (auto const& c : cases) {
        auto const* e = LK::find(c.key);
        if (c.suffix == nullptr) {
            EXPECT_EQ(e, nullptr) << c.key;
        } else {
            // The entry is dereferenced next, so a null pointer has to end the test here.
            ASSERT_NE(e, nullptr) << c.key;
            EXPECT_EQ(*e->key, c.suffix);
            EXPECT_EQ(e->kind, config_key_kind::suffix);
        }
    }
    // Each store looks only in its own table, and a key below "reg/user/" that is not listed is
    // not found through that prefix.
    EXPECT_EQ(UK::find("db/guid"), nullptr);
    EXPECT_EQ(UK::find("reg/user/Anything"), nullptr);
}

TEST(ConfigKeys, AccountScopedKeys) {
    struct account_case {
        char const* account_id;
        std::string const& suffix;
        char const* key;
    };
    // Each slash in the account id becomes one "$", so the id stays a single segment of the key:
    // "/a//b/" turns into "$a$$b$". A "$" already in the id is kept, so "a/b" and "a$b" lead to
    // the same key and the id cannot be read back from it for certain. An empty id leaves two
    // slashes in a row.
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
    // The key needs the whole prefix "account/" and the whole suffix "/table/album_permissions"
    // side by side, with the id between them. "account/table/album_permissions" fails because one
    // slash would have to serve both: the two parts take 8 + 24 characters and the key has only
    // 31. With an empty id the key has 32 and passes.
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

    // Exactly "album_perms_" followed by one or more ASCII digits: such a name goes into SQL as an
    // identifier, so nothing else may pass.
    key_case const names[] = {
        {"album_perms_1", true},
        {"album_perms_0042", true},
        {"album_perms_9223372036854775808", true},
        {"album_perms_", false},
        {"album_perms", false},
        {"album_perms__1", false},
        {"album_perms_1 ", false},
        {" album_perms_1", false},
        {"album_perms_1\n", false},
        {"album_perms_\xd9\xa1", false}, // a non-ASCII digit
        {"album_perms_+1", false},
        {"album_perms_1.5", false},
        {"album-perms_1", false},
        {"albumXperms_1", false},
        {"Album_perms_1", false},
        {"album_perms_1\"", false},
        {"album_perms_1]", false},
        {"album_perms_12a", false},
        {"album_perms_1; DROP TABLE images", false},
        {"ALBUM_PERMS_1", false},
        {"album_perms_-1", false},
        {"main.album_perms_1", false},
        {"", false},
    };
    for (auto const& c : names)
        EXPECT_EQ(LK::is_album_permissions_table_name(c.key), c.matches) << c.key;
    // An embedded NUL after valid digits.
    EXPECT_FALSE(LK::is_album_permissions_table_name(std::string_view("album_perms_1\0"
                                                                      "2",
                                                                      15)));
}

TEST(ConfigKeys, LibraryConfigNameMapping) {
    struct name_case {
        std::string name;
        bool prefixed;
        std::string key;
    };
    // A name counts as prefixed when one or more lowercase ASCII letters stand before its first
    // slash; it is then used as it is. Any other name gets "ui/" in front, so "Ab/c" becomes
    // "ui/Ab/c" and "/x" becomes "ui//x". Nothing has to follow the slash, as "abc/" shows. The
    // last case gives its lengths so that the NUL inside the name survives; a NUL is no letter, so
    // that name is not prefixed.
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
    // The values differ, so a result shows which key it came from: 1 for "both" means that the
    // "ui/" key won over the plain name.
    std::map<std::string, json::value> const stored{
        {"ui/both", json::value(1LL)},          {"both", json::value(2LL)},
        {"only_plain", json::value(3LL)},       {"ui/only_ui", json::value(4LL)},
        {"db/description", json::value("lib")}, {"ui/null_ui", json::value()},
        {"null_ui", json::value(5LL)},
    };
    std::vector<std::string> reads;
    // Logs each key it is asked for and returns null for a missing one, so a stored null and a
    // missing key look the same to the caller.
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
    // The mapped key is read first, and the plain name only if that gives null: "null_ui" passes
    // over the null under "ui/null_ui" and ends at 5. A name with its own prefix is already the
    // key, so "db/missing" is read once before the default 9 is used. A hit on the first key must
    // not cause a second read.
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
        // The log is shared by all cases, so it has to be empty before each one.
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
    // An internal prefix covers whatever follows it, so "backup/anything" is internal without
    // being listed. Whole keys have to match to the end: "db/guid2" is not "db/guid". The prefix
    // has to stand at the very start and include its slash, which leaves out "account",
    // "accounts/x" and "ui/account/a/table/album_permissions".
    internal_case const cases[] = {
        {"db/guid", true},
        {"DB/GUID", true},
        {"db/soft_delete_count", true},
        {"db/prev_transfer_id", true},
        // Everything under "account/": the backup and sharing switches belong to the library state
        // method, the permissions table name to the engine. Any letter case, so that every key the
        // store's LIKE pattern returns (any case, "_" as any character) is covered too.
        {"account/a$b/sharing/enable", true},
        {"account/a/backup/enable", true},
        {"Account/a/Sharing/Enable", true},
        {"account/", true},
        {"account/a/table/album_permissions", true},
        {"account//table/album_permissions", true},
        {"account/a/b/table/album_permissions", true},
        {"account/a/TABLE/albumXpermissions", true},
        {"ACCOUNT/a/Table/Album-Permissions", true},
        {"account/table/album_permissions", true},
        {"account/a/table/album_permissions/", true},
        {"account", false},
        {"accounts/a/table/album_permissions", false},
        {"ui/account/a/table/album_permissions", false},
        {"/sharing/enable", true},
        {"/table/album_permissions", true},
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
        {"account/x/backup/enable", true},
        {"account/a/b/sharing/enable", true},
        {"account/x/table/album_permissions", true},
        {"account/x/table/album-permissions", true},
        {"backup/last_id", true},
        {"recognition/suspect_threshold", false},
        {"Db/guid", false},
        {"Account/x/sharing/enable", false},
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
    // Both marks are found in any letter case, so "REMOTE/PASSWORD" is as internal and secret as
    // the listed key. Names that are not in the table, such as "reg/user/Nickname" or
    // "remote/anything", are neither, even below a listed prefix. "ui/reg/rsakey" shows that a
    // listed key counts only as the whole key and not as the end of a longer one.
    user_case const cases[] = {
        // What the engine or a server decides.
        {"reg/user/AccountId", true, false},
        {"reg/user/accountid", true, false},
        {"reg/user/AccountSecret", true, true},
        {"reg/user/EmailConfirmed", true, false},
        {"reg/user/Email", true, false},
        {"reg/rsakey", true, true},
        {"Reg/RSAkey", true, true},
        {"random/seed", true, true},
        {"usage/engine_count", true, false},
        {"library_basepath", true, false},
        {"db/min_version", true, false},
        {"remote/certificate", true, false},
        {"remote/display_sn", true, false},
        {"remote/display_email", true, false},
        {"remote/update_date", true, false},
        // Remote access: its settings method checks the address, the password and the user name.
        {"remote/enabled", true, false},
        {"remote/online", true, false},
        {"remote/username", true, false},
        {"remote/password", true, true},
        {"REMOTE/PASSWORD", true, true},
        // What an interface may name itself, and settings taken as given.
        {"reg/user/FirstName", false, false},
        {"reg/user/RequestConfirmationEmail", false, false},
        {"reg/user/EmailDateSent", false, false},
        {"reg/user/Nickname", false, false},
        {"usage/ui_total", false, false},
        {"usage/ui_other", false, false},
        {"remote/display_name", false, false},
        {"remote/display_photo", false, false},
        {"remote/quiverly/enabled", false, false},
        {"remote/anything", false, false},
        {"backup/enabled", false, false},
        {"email/provider", false, false},
        {"email/password", false, true},
        {"ui/reg/rsakey", false, false},
        {"", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(UK::is_internal(c.key), c.internal) << c.key;
        EXPECT_EQ(UK::is_secret(c.key), c.secret) << c.key;
    }
    // Keys put together from the prefix constants have to get the same answers as keys written
    // out. The constants bring their own separator, so the name is appended directly.
    EXPECT_TRUE(UK::is_internal(UK::reg_user_prefix + "AccountId"));
    EXPECT_FALSE(UK::is_internal(UK::usage_ui_prefix + "focused"));
}

} // namespace
