#pragma once

// Step texts that long-running activities report to the interface in the member "step" of their
// status object. Same linkage as the keys: each including file builds its own copies, right after
// its keys, so compare the texts, never the addresses.

#include "Data/Keys.hpp"

namespace ProgressSteps {

using step_type = stdx::basic_const_string<char>;

// Upload of a photo set to the upload service.
static step_type const StartingPhotoSetUpload("Starting photo set upload");
static step_type const UploadingPhotos("Uploading photo(s)");
static step_type const UploadComplete("Upload complete");
static step_type const ConnectingToTallowick("Connecting to Tallowick");
// Restore of a library from the backup server.
static step_type const Downloading("downloading");
static step_type const DownloadComplete("download complete");
// Sending photo mail.
static step_type const ConnectingToServer("connecting to server");
static step_type const SendingPhotos("sending photos");
static step_type const SendingMessage("sending message");
static step_type const SendComplete("complete");
// Importing photos into the library.
static step_type const MovingPhotos("moving photos");
static step_type const CopyingPhotos("copying photos");
static step_type const ImportComplete("import complete");
// Starting a transfer of photos from a peer. TransferComplete has the same text as SendComplete.
static step_type const FetchingPhotos("fetching photos");
static step_type const FetchingPeople("fetching people");
static step_type const CreatingRecords("creating records");
static step_type const Commit("commit");
static step_type const TransferComplete("complete");

// The number of step constants (the text "complete" is counted twice).
inline constexpr std::size_t count = 18;

} // namespace ProgressSteps
