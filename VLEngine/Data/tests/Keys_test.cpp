/*
 * Checks the spelling and order of the key constants and progress texts, and how they behave as
 * members of JSON objects. The expected texts stand as quoted lists, which quoted_texts splits
 * into strings to compare with those gathered from the constants. A second source file supplies
 * the addresses of its own constants and an object built with them, which shows that copies in
 * different places still match by text. The tests share no changing state and can run in any
 * order.
 */
#include "Data/Keys.hpp"
#include "Data/ProgressSteps.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace keys_other_file {
// These declarations are repeated by hand from the other source file and must be kept the same as
// its definitions. A changed name shows up when linking, but a changed return type may not.
stdx::basic_const_string<char> const* album_id_address();
stdx::basic_const_string<char> const* send_complete_address();
json::object album_object();
} // namespace keys_other_file

namespace {

// The key list exactly as published, in construction order.
char const published_keys[] =
    R"("account", "AccountId", "action", "active", "AddDate", "AlbumId", "AlbumIds", "albumMembership", "AlbumName", "AlbumParentId", "AlbumPath", "AlbumType", "args", "AutoThreshold", "Backup", "b", "callee", "callee_sn", "caller", "caller_sn", "CallUpdate", "Caption", "cipherhash", "ciphertext", "ClusterId", "code", "CollaborationId", "complete", "Content64", "Content", "data", "Data", "date", "DatePrecision", "db", "delta", "Description", "description", "Downloaded", "e", "Email", "email", "EmbedMetadata", "Enabled", "end", "EngineId", "EntityId", "error", "ExternalIds", "extra", "FaceAspectRatio", "FacebookID", "FaceDimensions", "FaceId", "FaceLeftEye", "FaceRightEye", "FileHash", "FileSize", "FirstName", "from", "QuiverlyEnabled", "GoodSuspects", "GroupId", "GroupIds", "handle", "hash", "Height", "Hidden", "id", "ids", "ImageBottomLeft", "ImageBottomRight", "ImageBox", "ImageDate", "ImageId", "ImageIds", "ImageLeftEye", "ImageRightEye", "ImageTag", "ImageTopLeft", "ImageTopRight", "IncludeUnknown", "invite", "JPEGQuality", "kind", "KnownFaces", "LastName", "length", "LibraryId", "link", "localizationId", "Manipulations", "MaxHeight", "MaxThreshold", "MaxWidth", "Message", "message", "method", "MinRandomSuspects", "MinThreshold", "mirror", "InstalledMemoryMB", "Name", "name", "offset", "Online", "ops", "OriginalImageDate", "PackageVersion", "ParentId", "PartnerId", "Password", "path", "PeerAlbumIds", "PeerBranchIds", "PeerGroupId", "PeerGroupIds", "PeerId", "PeerIds", "PeerImageIds", "Peers", "Permission", "PersonId", "PersonIds", "Persons", "photo", "PhotoJPEG", "plainhash", "plaintext", "Present", "prev", "primary", "priority", "ProbabilityBonus", "Processed", "ProfileSN", "Query", "RandomSuspectCost", "RandomSuspectFraction", "RandomSuspects", "RawBox", "RawHeight", "RawTag", "RawWidth", "RecordIds", "rcrop", "remove_complete", "Restore", "rotate", "seq", "signature", "size", "SN", "sn", "start", "States", "State", "step", "Subject", "SuspectGraph", "SuspectScore", "Threshold", "ThumbnailId", "TotalSuspects", "total", "TransferId", "Type", "type", "UnknownFaces", "Username", "Width")";

// For the list "a", "b" the first quote is at 0 and its partner at 2, giving a text of 2 - 0 - 1 =
// 1 character; the search goes on at 3 and finds the next opening quote at 5. Commas and spaces
// between the quotes are skipped. The quotes must come in pairs, and a text can't contain one.
std::vector<std::string> quoted_texts(std::string const& list) {
    std::vector<std::string> out;
    for (std::size_t open = list.find('"'); open != std::string::npos; open = list.find('"', open)) {
        std::size_t const close = list.find('"', open + 1);
        out.push_back(list.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return out;
}

TEST(Keys, TheKeysAreThePublishedListInOrder) {
    std::vector<std::string> built;
// VL_DATA_KEYS applies this macro to its key names in turn, so `built` follows the order of that
// list. The semicolon belongs to the macro, since the uses are expanded one after another.
#define VL_TEST_COLLECT(k) built.push_back(Keys::k.str());
    VL_DATA_KEYS(VL_TEST_COLLECT)
#undef VL_TEST_COLLECT
    EXPECT_EQ(Keys::count, 171u);
    // Checked apart from the texts, so a missing or extra key shows as a plain number. A new key
    // needs its place in the published list and both counts of 171 changed.
    EXPECT_EQ(built.size(), 171u);
    EXPECT_EQ(built, quoted_texts(published_keys));
}

TEST(Keys, SampleTexts) {
    struct sample {
        // A reference, so the constant itself is compared and printed, not a copy of it.
        stdx::basic_const_string<char> const& key;
        char const* text;
    };
    sample const samples[] = {
        {Keys::account, "account"},
        {Keys::AlbumId, "AlbumId"},
        {Keys::AlbumIds, "AlbumIds"},
        {Keys::QuiverlyEnabled, "QuiverlyEnabled"},
        {Keys::Content64, "Content64"},
        {Keys::callee_sn, "callee_sn"},
        {Keys::remove_complete, "remove_complete"},
        {Keys::InstalledMemoryMB, "InstalledMemoryMB"},
        {Keys::FacebookID, "FacebookID"},
        {Keys::JPEGQuality, "JPEGQuality"},
        {Keys::b, "b"},
        {Keys::e, "e"},
        {Keys::Width, "Width"},
    };
    for (auto const& s : samples) {
        EXPECT_TRUE(s.key == s.text) << s.text;
        std::ostringstream os;
        // Streaming writes the bare text, without the quotes a JSON string would have.
        os << s.key;
        EXPECT_EQ(os.str(), s.text);
    }
}

TEST(Keys, KeysDifferingOnlyInCaseAreDistinctMembers) {
    // The pairs hold references to the constants. Besides pairs that differ in case there are some
    // where one key is the start of the other, such as State and States, which a comparison by
    // prefix would confuse.
    std::pair<stdx::basic_const_string<char> const&, stdx::basic_const_string<char> const&> const pairs[] = {
        {Keys::Data, Keys::data},         {Keys::Description, Keys::description},
        {Keys::Email, Keys::email},       {Keys::Message, Keys::message},
        {Keys::Name, Keys::name},         {Keys::SN, Keys::sn},
        {Keys::Type, Keys::type},         {Keys::State, Keys::States},
        {Keys::Content, Keys::Content64}, {Keys::AlbumId, Keys::AlbumIds},
    };
    for (auto const& [a, b] : pairs)
        EXPECT_NE(a, b) << a << " / " << b;

    json::object o;
    o[Keys::Name] = json::value("upper");
    o[Keys::name] = json::value("lower");
    // Two members, so the second assignment did not overwrite the first: object lookup respects
    // case.
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(o[Keys::Name], json::value("upper"));
    EXPECT_EQ(o[Keys::name], json::value("lower"));
    // The member shares the constant's buffer instead of copying its characters.
    EXPECT_TRUE(o.find(Keys::Name)->first.shares_with(Keys::Name));
}

TEST(Keys, EachSourceFileHasItsOwnCopyComparedByText) {
    // Different addresses but equal text, so code must compare keys by value and not by pointer.
    EXPECT_NE(keys_other_file::album_id_address(), &Keys::AlbumId);
    EXPECT_EQ(*keys_other_file::album_id_address(), Keys::AlbumId);

    json::object o = keys_other_file::album_object();
    EXPECT_EQ(o.size(), 1u);
    // Has to hold before the next lines use the iterator. find is used because indexing a
    // non-const object might add the member being looked for.
    ASSERT_NE(o.find(Keys::AlbumId), o.end());
    EXPECT_EQ(o.find(Keys::AlbumId)->second, json::value(7LL));
    // The member was made from the other file's constant and does not share this file's buffer,
    // yet the lookup succeeds by text.
    EXPECT_FALSE(o.find(Keys::AlbumId)->first.shares_with(Keys::AlbumId));
    ASSERT_NE(o.find(json::string("AlbumId")), o.end());
}

TEST(ProgressSteps, TheStepTextsInOrder) {
    // Listed by hand in the expected order; pointers avoid copying the constants.
    std::vector<stdx::basic_const_string<char> const*> const steps{
        &ProgressSteps::StartingPhotoSetUpload,
        &ProgressSteps::UploadingPhotos,
        &ProgressSteps::UploadComplete,
        &ProgressSteps::ConnectingToTallowick,
        &ProgressSteps::Downloading,
        &ProgressSteps::DownloadComplete,
        &ProgressSteps::ConnectingToServer,
        &ProgressSteps::SendingPhotos,
        &ProgressSteps::SendingMessage,
        &ProgressSteps::SendComplete,
        &ProgressSteps::MovingPhotos,
        &ProgressSteps::CopyingPhotos,
        &ProgressSteps::ImportComplete,
        &ProgressSteps::FetchingPhotos,
        &ProgressSteps::FetchingPeople,
        &ProgressSteps::CreatingRecords,
        &ProgressSteps::Commit,
        &ProgressSteps::TransferComplete,
    };
    std::vector<std::string> texts;
    for (auto const* s : steps)
        texts.push_back(s->str());
    // Catches a step that was added to ProgressSteps but not to the list above.
    EXPECT_EQ(ProgressSteps::count, steps.size());
    // The raw string needs the delimiter x: "Uploading photo(s)" contains a closing parenthesis
    // followed by a quote, which would end a plain raw string there. The text "complete" occurs
    // twice, for SendComplete and TransferComplete.
    EXPECT_EQ(
        texts,
        quoted_texts(
            R"x("Starting photo set upload", "Uploading photo(s)", "Upload complete", "Connecting to Tallowick", "downloading", "download complete", "connecting to server", "sending photos", "sending message", "complete", "moving photos", "copying photos", "import complete", "fetching photos", "fetching people", "creating records", "commit", "complete")x"));
}

// Both steps read "complete", so a status object does not reveal which constant it was made from.
TEST(ProgressSteps, StatusObjectsWithEitherCompleteCompareEqual) {
    json::object mail, transfer;
    mail[Keys::step] = json::value(ProgressSteps::SendComplete);
    transfer[Keys::step] = json::value(ProgressSteps::TransferComplete);
    EXPECT_EQ(json::value(mail), json::value(transfer));
    EXPECT_NE(keys_other_file::send_complete_address(), &ProgressSteps::SendComplete);
    // Text equality holds across source files and across the two constants at once.
    EXPECT_EQ(*keys_other_file::send_complete_address(), ProgressSteps::TransferComplete);
}

} // namespace
