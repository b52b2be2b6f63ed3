#pragma once

// Member names of every json object the engine writes or looks up: interface-call arguments and
// replies, peer messages, status updates of long calls, server requests and replies, and the json
// documents kept in table columns.
//
// Each name is a constant whose identifier is its text (Keys::AlbumId holds "AlbumId"). The
// constants have internal linkage: every source file that includes this header builds its own copy,
// in list order, during its static initialisation. Copies in different files are different objects
// with equal texts, so compare keys by text, never by address. Inserting a member under a key
// shares the constant's buffer instead of copying its characters.
//
// Several keys differ only in case ("Name"/"name", "Type"/"type", ...): each is its own member.

#include <cstddef>

#include "stdext/const_string.hpp"

// The key list, in construction order. X(name) is expanded once per key.
// clang-format off
#define VL_DATA_KEYS(X) \
    X(account) X(AccountId) X(action) X(active) X(AddDate) X(AlbumId) X(AlbumIds) X(albumMembership) \
    X(AlbumName) X(AlbumParentId) X(AlbumPath) X(AlbumType) X(args) X(AutoThreshold) X(Backup) X(b) \
    X(callee) X(callee_sn) X(caller) X(caller_sn) X(CallUpdate) X(Caption) X(cipherhash) X(ciphertext) \
    X(ClusterId) X(code) X(CollaborationId) X(complete) X(Content64) X(Content) X(data) X(Data) X(date) \
    X(DatePrecision) X(db) X(delta) X(Description) X(description) X(Downloaded) X(e) X(Email) X(email) \
    X(EmbedMetadata) X(Enabled) X(end) X(EngineId) X(EntityId) X(error) X(ExternalIds) X(extra) \
    X(FaceAspectRatio) X(FacebookID) X(FaceDimensions) X(FaceId) X(FaceLeftEye) X(FaceRightEye) \
    X(FileHash) X(FileSize) X(FirstName) X(from) X(QuiverlyEnabled) X(GoodSuspects) X(GroupId) X(GroupIds) \
    X(handle) X(hash) X(Height) X(Hidden) X(id) X(ids) X(ImageBottomLeft) X(ImageBottomRight) X(ImageBox) \
    X(ImageDate) X(ImageId) X(ImageIds) X(ImageLeftEye) X(ImageRightEye) X(ImageTag) X(ImageTopLeft) \
    X(ImageTopRight) X(IncludeUnknown) X(invite) X(JPEGQuality) X(kind) X(KnownFaces) X(LastName) \
    X(length) X(LibraryId) X(link) X(localizationId) X(Manipulations) X(MaxHeight) X(MaxThreshold) \
    X(MaxWidth) X(Message) X(message) X(method) X(MinRandomSuspects) X(MinThreshold) X(mirror) \
    X(InstalledMemoryMB) X(Name) X(name) X(offset) X(Online) X(ops) X(OriginalImageDate) X(PackageVersion) \
    X(ParentId) X(PartnerId) X(Password) X(path) X(PeerAlbumIds) X(PeerBranchIds) X(PeerGroupId) \
    X(PeerGroupIds) X(PeerId) X(PeerIds) X(PeerImageIds) X(Peers) X(Permission) X(PersonId) X(PersonIds) \
    X(Persons) X(photo) X(PhotoJPEG) X(plainhash) X(plaintext) X(Present) X(prev) X(primary) X(priority) \
    X(ProbabilityBonus) X(Processed) X(ProfileSN) X(Query) X(RandomSuspectCost) X(RandomSuspectFraction) \
    X(RandomSuspects) X(RawBox) X(RawHeight) X(RawTag) X(RawWidth) X(RecordIds) X(rcrop) \
    X(remove_complete) X(Restore) X(rotate) X(seq) X(signature) X(size) X(SN) X(sn) X(start) X(States) \
    X(State) X(step) X(Subject) X(SuspectGraph) X(SuspectScore) X(Threshold) X(ThumbnailId) \
    X(TotalSuspects) X(total) X(TransferId) X(Type) X(type) X(UnknownFaces) X(Username) X(Width)
// clang-format on

namespace Keys {

using key_type = stdx::basic_const_string<char>;

#define VL_DATA_KEY_DEFINE(k) static key_type const k(#k);
VL_DATA_KEYS(VL_DATA_KEY_DEFINE)
#undef VL_DATA_KEY_DEFINE

// The number of keys in the list.
#define VL_DATA_KEY_COUNT(k) +1
inline constexpr std::size_t count = 0 VL_DATA_KEYS(VL_DATA_KEY_COUNT);
#undef VL_DATA_KEY_COUNT

} // namespace Keys
