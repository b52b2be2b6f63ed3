/*
 * Defines the names of the database tables, each with its schema in front, so that a statement
 * reaches the right database of the connection. The namespaces keep equal constants apart: Groups
 * is "main.groups" in one and "main.peer_groups" in another. The strings are built during static
 * initialisation, so a global object in another file must not read them in its constructor.
 */
#include "Data/TableNames.hpp"

// The two "main.config_vars" names are built with the configuration keys of their stores.

namespace Data {

namespace Lib::TableNames {
std::string const Albums("main.albums");
std::string const AlbumsImages("main.album_images");
std::string const Faces("main.faces");
std::string const Groups("main.groups");
std::string const Images("main.images");
std::string const ImagesFiles("main.image_files");
std::string const NotPersons("main.not_persons");
std::string const PersonsBase("main.persons");
std::string const PersonsGroups("main.person_groups");
std::string const ExternalPersons("main.external_persons");
// A schema other than "main" and "temp" exists only on a connection that has attached a database
// under that name.
std::string const ExtractedFaces("faces.face_extracted");
std::string const ImagesThumbnails("images.image_thumbnails");
std::string const ImagesFragments("main.image_fragments");
std::string const Transfers("main.transfers");
// SQLite keeps "temp" tables per connection and drops them when it closes.
std::string const TransfersCurrent("temp.transfers_current");
// The photo-mail tables, built together in this order.
std::string const QuiverlyEmails("quiverly.quiverly_emails");
std::string const QuiverlyFiles("quiverly.quiverly_files");
std::string const QuiverlyThumbnails("quiverly.quiverly_thumbs");
std::string const QuiverlyEmailsFiles("quiverly.quiverly_email_files");
std::string const FaceSuspects("main.face_suspects");
std::string const FaceTemplates("templates.face_templates");
std::string const FaceClusters("main.face_clusters");
} // namespace Lib::TableNames

namespace User::TableNames {
std::string const RegOutbox("main.reg_outbox");
std::string const Groups("main.peer_groups");
std::string const PeersEngines("temp.peer_engines");
std::string const Peers("main.peers");
std::string const PeersGroups("main.peers_in_groups");
std::string const PeersLibraries("temp.peer_libraries");
std::string const PeersProfile("main.peer_profile");
} // namespace User::TableNames

namespace Temp::TableNames {
std::string const BackgroundCalls("temp.background_calls");
} // namespace Temp::TableNames

} // namespace Data
