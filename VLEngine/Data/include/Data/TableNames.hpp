#pragma once

// Qualified names (database, ".", table) of the engine's tables. Each is built once during static
// initialisation; a table's constructor declares the table under its name, and post-commit handlers
// compare the names of the tables a transaction changed with these constants. The part before the
// point names the database: "main" (the library or the user database, by the declaring class),
// "temp" (the connection's temporary tables) or an attached side database ("faces", "images",
// "templates", "quiverly").

#include <string>

namespace Data {

namespace Lib::TableNames {
extern std::string const Config;              // "main.config_vars" (library store)
extern std::string const Albums;              // "main.albums"
extern std::string const AlbumsImages;        // "main.album_images"
extern std::string const Faces;               // "main.faces"
extern std::string const Groups;              // "main.groups"
extern std::string const Images;              // "main.images"
extern std::string const ImagesFiles;         // "main.image_files"
extern std::string const NotPersons;          // "main.not_persons"
extern std::string const PersonsBase;         // "main.persons"
extern std::string const PersonsGroups;       // "main.person_groups"
extern std::string const ExternalPersons;     // "main.external_persons"
extern std::string const ExtractedFaces;      // "faces.face_extracted"
extern std::string const ImagesThumbnails;    // "images.image_thumbnails"
extern std::string const ImagesFragments;     // "main.image_fragments"
extern std::string const Transfers;           // "main.transfers"
extern std::string const TransfersCurrent;    // "temp.transfers_current"
extern std::string const QuiverlyEmails;      // "quiverly.quiverly_emails"
extern std::string const QuiverlyFiles;       // "quiverly.quiverly_files"
extern std::string const QuiverlyThumbnails;  // "quiverly.quiverly_thumbs"
extern std::string const QuiverlyEmailsFiles; // "quiverly.quiverly_email_files"
extern std::string const FaceSuspects;        // "main.face_suspects"
extern std::string const FaceTemplates;       // "templates.face_templates"
extern std::string const FaceClusters;        // "main.face_clusters"
} // namespace Lib::TableNames

namespace User::TableNames {
extern std::string const Config;         // "main.config_vars" (user store)
extern std::string const RegOutbox;      // "main.reg_outbox"
extern std::string const Groups;         // "main.peer_groups"
extern std::string const PeersEngines;   // "temp.peer_engines"
extern std::string const Peers;          // "main.peers"
extern std::string const PeersGroups;    // "main.peers_in_groups"
extern std::string const PeersLibraries; // "temp.peer_libraries"
extern std::string const PeersProfile;   // "main.peer_profile"
} // namespace User::TableNames

namespace Temp::TableNames {
extern std::string const BackgroundCalls; // "temp.background_calls"
} // namespace Temp::TableNames

} // namespace Data
