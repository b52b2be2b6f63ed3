/*
 * Checks the table name constants of three namespaces against literal texts, all driven by one
 * list of pairs. The first test compares each constant with its text and counts the distinct
 * texts; the second declares a table under each name and expects the same qualified name back,
 * with a listed schema and a dot-free table name. A new entry in the list also means raising the
 * expected counts in the first test.
 */
#include "Data/TableNames.hpp"

#include "dba/table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace L = Data::Lib::TableNames;
namespace U = Data::User::TableNames;
namespace T = Data::Temp::TableNames;

struct name_case {
    std::string const& constant;
    char const* text;
};

std::vector<name_case> const cases{
    {L::Albums, "main.albums"},
    {L::AlbumsImages, "main.album_images"},
    {L::Config, "main.config_vars"},
    {U::Config, "main.config_vars"},
    {L::Faces, "main.faces"},
    {L::Groups, "main.groups"},
    {L::Images, "main.images"},
    {L::ImagesFiles, "main.image_files"},
    {L::NotPersons, "main.not_persons"},
    {L::PersonsBase, "main.persons"},
    {L::PersonsGroups, "main.person_groups"},
    {L::ExternalPersons, "main.external_persons"},
    {U::RegOutbox, "main.reg_outbox"},
    {L::ExtractedFaces, "faces.face_extracted"},
    {L::ImagesThumbnails, "images.image_thumbnails"},
    {L::ImagesFragments, "main.image_fragments"},
    {L::Transfers, "main.transfers"},
    {L::TransfersCurrent, "temp.transfers_current"},
    {T::BackgroundCalls, "temp.background_calls"},
    {U::Groups, "main.peer_groups"},
    {U::PeersEngines, "temp.peer_engines"},
    {U::Peers, "main.peers"},
    {U::PeersGroups, "main.peers_in_groups"},
    {U::PeersLibraries, "temp.peer_libraries"},
    {U::PeersProfile, "main.peer_profile"},
    {L::QuiverlyEmails, "quiverly.quiverly_emails"},
    {L::QuiverlyFiles, "quiverly.quiverly_files"},
    {L::QuiverlyThumbnails, "quiverly.quiverly_thumbs"},
    {L::QuiverlyEmailsFiles, "quiverly.quiverly_email_files"},
    {L::FaceSuspects, "main.face_suspects"},
    {L::FaceTemplates, "templates.face_templates"},
    {L::FaceClusters, "main.face_clusters"},
};

// The smallest table that can be declared from just a name and a database: it adds no columns and
// reports an empty primary key, so only the name handling is exercised.
struct declared_table : dba::table {
    using dba::table::table;
    std::vector<column_base*> primaryKey() override { return {}; }
};

TEST(TableNames, EveryConstantHoldsItsQualifiedName) {
    std::set<std::string> texts;
    for (auto const& c : cases) {
        EXPECT_EQ(c.constant, c.text);
        texts.insert(c.constant);
    }
    // Both configuration stores use the same name, each in its own database.
    EXPECT_EQ(cases.size(), 32u);
    // 32 entries give 31 texts because "main.config_vars" occurs twice. A second accidental
    // duplicate would lower this to 30 while the entry count stayed the same.
    EXPECT_EQ(texts.size(), 31u);
    // Compares addresses, not texts: the two constants are equal strings but must remain separate
    // objects.
    EXPECT_NE(&L::Config, &U::Config);
}

TEST(TableNames, DeclaringATableReportsTheSameQualifiedName) {
    std::set<std::string> const schemas{"main", "temp", "faces", "images", "templates", "quiverly"};
    dba::db_sqlite db;
    db.open(typeid(declared_table));
    for (auto const& c : cases) {
        declared_table t(c.constant, db);
        EXPECT_EQ(t.qualified_table_name(), c.constant);
        EXPECT_TRUE(schemas.count(t.schema())) << c.constant;
        EXPECT_EQ(t.table_name().find('.'), std::string::npos) << c.constant;
    }
}

} // namespace
