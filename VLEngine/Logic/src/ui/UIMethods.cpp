/*
 * Builds the table that maps the method names clients call to their handlers and to the kind of
 * session allowed to call them. ui_method_table fills it on first use through build, which
 * registers handlers of the session itself with direct and handlers of a session's member objects
 * with indirect. The first template argument of both is the session type, and it sets the access
 * rule too: LocalUI gives local_only, UI gives any_session. The table just records that rule for
 * whoever dispatches the call.
 */
#include "Logic/UIMethods.hpp"

#include "Logic/LocalUI.hpp"
#include "Logic/UI.hpp"
#include "comm/call_wrappers.hpp"

#include <cstdint>
#include <mutex>

namespace Logic {

namespace {

// Filled by build and read through ui_method_table; code that reads it directly could find it
// empty.
ui_method_map table;
std::once_flag table_built;

// The comparison is exact, so a session type other than LocalUI, even one derived from it, gets
// any_session. A new restricted session type would need its own case here.
template <class S> constexpr ui_security security_of() {
    return std::is_same_v<S, LocalUI> ? ui_security::local_only : ui_security::any_session;
}

// S is the session type that may call, R the handler's result and C the class the handler is
// looked up in; F is deduced. S and C are separate so that a handler declared in UI can still be
// limited to local sessions, as with undo. Because F is deduced from the member's address, an
// overloaded handler would not compile without a cast. Registering a key twice keeps the later
// entry.
template <class S, class R, class C, class F> void direct(char const* key, F handler) {
    table[key] = ui_method{comm::CallDirect<S, R, C>(handler), security_of<S>()};
}

// The object is given as a pointer to a member of UI, not as an instance, since the table is built
// once and shared by the sessions. The wrapper can thus pick the arrays, queries or background
// calls of the session being called, which keeps one session's registries apart from another's. M
// and F are deduced from the two pointers.
template <class S, class R, class M, class F> void indirect(char const* key, M UI::*object, F handler) {
    table[key] = ui_method{comm::CallIndirect<S, R, UI, M>(object, handler), security_of<S>()};
}

// Runs once, under call_once. When adding a method, choose S deliberately: it is the sole place
// where access is stated, and writing UI opens the method to remote sessions.
void build() {
    // Session methods.
    direct<UI, json::value, RemoteState>("version", &RemoteState::version);
    // These two read the status values kept by Notifier, so remote sessions can follow progress as
    // well.
    direct<UI, json::value, UI>("ProcessingStatus", &UI::ProcessingStatus);
    direct<UI, json::value, UI>("GetStatus", &UI::GetStatus);
    // The handler returns a plain integer, hence the different result type. It is declared in
    // LocalUI, so C must be LocalUI in this entry and the next two.
    direct<LocalUI, std::int64_t, LocalUI>("getEngineStatus", &LocalUI::getEngineStatus);
    // The public name is shorter than the handler's; clients depend on the string, so renaming the
    // handler must not change it.
    direct<LocalUI, json::value, LocalUI>("pauseProcessing", &LocalUI::pausePhotoProcessing);
    direct<LocalUI, json::value, LocalUI>("resumeProcessing", &LocalUI::resumePhotoProcessing);
    // Twelve names share one handler. The key is not handed to the wrapper, and undo reads just
    // the handle, so the handle alone settles what is undone, whichever name was called.
    for (char const* key : {"undo", "undeleteAlbum", "undeleteAlbums", "undeleteFace", "undeleteFaces",
                            "undeletePerson", "undeletePersons", "undeleteGroup", "undeleteGroups",
                            "unaddItemsToAlbum", "unreorderPhotosInAlbum", "unmergePersons"})
        direct<LocalUI, json::value, UI>(key, &UI::undo);

    // Paged arrays, for any session.
    indirect<UI, json::value_puller>("arrayOpen", &UI::arrays, &StaticArray::arrayOpen);
    // The result type follows the handler: close and compare return a finished value, while open
    // and slice return a puller. Array and query names registered here also have to stand in the
    // set in StaticArray::refuse_nested_producer, or a client could name them as the producing
    // method.
    indirect<UI, json::value>("arrayClose", &UI::arrays, &StaticArray::arrayClose);
    indirect<UI, json::value>("arrayCompare", &UI::arrays, &StaticArray::arrayCompare);
    indirect<UI, json::value_puller>("arraySlice", &UI::arrays, &StaticArray::arraySlice);

    // Live queries, for the local interface.
    indirect<LocalUI, json::value_puller>("queryBegin", &UI::queries, &ActiveQuery::queryBegin);
    // These share the session's one query object, which has its state only after
    // connection_established and is cancelled at shutdown. Their names are refused as producers of
    // an array.
    indirect<LocalUI, json::value_puller>("queryPage", &UI::queries, &ActiveQuery::queryPage);
    indirect<LocalUI, json::value>("queryState", &UI::queries, &ActiveQuery::queryState);
    indirect<LocalUI, json::value_puller>("querySwitch", &UI::queries, &ActiveQuery::querySwitch);
    indirect<LocalUI, json::value>("queryEnd", &UI::queries, &ActiveQuery::queryEnd);

    // Photo lists, counts, summary and dates.
    direct<UI, json::value, UI>("photos", &UI::photos);
    // The listing and counting calls in this group take UI and so serve remote sessions too; the
    // two imports at its end take LocalUI.
    direct<UI, json::value, UI>("isPhotoInSearch", &UI::isPhotoInSearch);
    direct<UI, json::value, UI>("photosCounts", &UI::photosCounts);
    direct<UI, json::value, UI>("photoSummary", &UI::photoSummary);
    direct<UI, json::value, UI>("photosByDate", &UI::photosByDate);
    direct<LocalUI, json::value, UI>("importPhotos", &UI::importPhotos);
    direct<LocalUI, json::value, UI>("importPhotosFromDirectory", &UI::importPhotosFromDirectory);

    // Photo edits.
    direct<LocalUI, json::value, UI>("setPhotoDate", &UI::setPhotoDate);
    // The entries that set, edit or queue something are limited to local sessions.
    direct<LocalUI, json::value, UI>("editPhotoCaption", &UI::editPhotoCaption);
    direct<LocalUI, json::value, UI>("setHidden", &UI::setHidden);
    direct<LocalUI, json::value, UI>("setPhotoManipulation", &UI::setPhotoManipulation);
    direct<LocalUI, json::value, UI>("queuePhotosForDetection", &UI::queuePhotosForDetection);
    // Open to remote sessions, unlike the edits it is grouped with, so the group heading does not
    // tell the access rule.
    direct<UI, json::value, UI>("duplicateImages", &UI::duplicateImages);

    // The machine.
    direct<LocalUI, json::value, UI>("openPath", &UI::openPath);
    // openPath and launchTessaro act on the computer the engine runs on, opening a path or
    // starting a command there. With UI in place of LocalUI, a remote session could do that on
    // someone else's machine.
    direct<LocalUI, json::value, UI>("launchTessaro", &UI::launchTessaro);
    direct<LocalUI, json::value, UI>("getSystemInfo", &UI::getSystemInfo);
    // Device and memory information describes the same computer, so it stays with the local
    // interface as well.
    direct<LocalUI, json::value, UI>("getExternalDevices", &UI::getExternalDevices);
    direct<LocalUI, json::value, UI>("getDeviceItems", &UI::getDeviceItems);

    // The album tree.
    direct<UI, json::value, UI>("albums", &UI::albums);
    // Albums, their counts and their types can be read from any session; from newAlbum on, the
    // entries of this group are local.
    direct<UI, json::value, UI>("albumsCounts", &UI::albumsCounts);
    direct<UI, json::value, UI>("albumTypes", &UI::albumTypes);
    direct<LocalUI, json::value, UI>("newAlbum", &UI::newAlbum);
    // Three names lead to one handler. It cannot learn from the table which was used, so the
    // arguments must carry whatever tells the cases apart.
    for (char const* key : {"addItemsToAlbum", "setAlbumParent", "addPhotosToAlbum"})
        direct<LocalUI, json::value, UI>(key, &UI::addItemsToAlbum);
    direct<LocalUI, json::value, UI>("renameAlbum", &UI::renameAlbum);
    direct<LocalUI, json::value, UI>("reorderPhotosInAlbum", &UI::reorderPhotosInAlbum);
    direct<LocalUI, json::value, UI>("setAlbumThumbnail", &UI::setAlbumThumbnail);
    direct<LocalUI, json::value, UI>("removePhotosFromAlbum", &UI::removePhotosFromAlbum);
    // Both calls that create albums from an existing source have separate handlers and are not
    // aliases of newAlbum.
    direct<LocalUI, json::value, UI>("createAlbumsFromAlbum", &UI::createAlbumsFromAlbum);
    direct<LocalUI, json::value, UI>("createAlbumsFromFilesystem", &UI::createAlbumsFromFilesystem);
    direct<LocalUI, json::value, UI>("copy", &UI::copy);
    direct<LocalUI, json::value, UI>("getZoneAds", &UI::getZoneAds);
    direct<LocalUI, json::value, UI>("getAd", &UI::getAd);
    direct<LocalUI, json::value, UI>("getSSL", &UI::getSSL);
    direct<LocalUI, json::value, UI>("recordAdClicked", &UI::recordAdClicked);
    direct<LocalUI, json::value, UI>("recordAdDisplayTime", &UI::recordAdDisplayTime);
    direct<LocalUI, json::value, UI>("albumsSetPermissions", &UI::albumsSetPermissions);
    // The permission getters are local_only like the setter, although the album lists above are
    // open; reading does not by itself make a method available to remote sessions.
    direct<LocalUI, json::value, UI>("albumsGetPermissions", &UI::albumsGetPermissions);
    direct<LocalUI, json::value, UI>("albumsGetEntityPermissions", &UI::albumsGetEntityPermissions);

    // People and faces.
    direct<UI, json::value, UI>("people", &UI::people);
    // Remote sessions may list and count people; creating, editing and merging them is local.
    direct<UI, json::value, UI>("peopleCounts", &UI::peopleCounts);
    // Two names for the same call; a change to newPerson affects clients of both.
    for (char const* key : {"newPerson", "addPerson"})
        direct<LocalUI, json::value, UI>(key, &UI::newPerson);
    direct<LocalUI, json::value, UI>("editPerson", &UI::editPerson);
    direct<LocalUI, json::value, UI>("setPersonThumbnail", &UI::setPersonThumbnail);
    direct<LocalUI, json::value, UI>("mergePersons", &UI::mergePersons);
    direct<LocalUI, json::value, UI>("assignFaces", &UI::assignFaces);
    direct<LocalUI, json::value, UI>("assignPersonToFaces", &UI::assignPersonToFaces);
    // Setting and unsetting are separate entries with their own handlers, not one handler with a
    // flag, so both need the same access rule.
    direct<LocalUI, json::value, UI>("setNotPerson", &UI::setNotPerson);
    direct<LocalUI, json::value, UI>("unsetNotPerson", &UI::unsetNotPerson);
    direct<LocalUI, json::value, UI>("newFace", &UI::newFace);
    direct<LocalUI, json::value, UI>("addPersonToPhoto", &UI::addPersonToPhoto);
    direct<LocalUI, json::value, UI>("editFace", &UI::editFace);
    direct<LocalUI, json::value, UI>("updateTagPosition", &UI::updateTagPosition);
    // Access alternates from here on: details, counts, getFace and getUnreviewedIdentities are
    // open, while setEyeCoordinates between them is local. Check the template argument when moving
    // or copying a line.
    direct<UI, json::value, UI>("getFaceDetails", &UI::getFaceDetails);
    direct<UI, json::value, UI>("facesCounts", &UI::facesCounts);
    direct<LocalUI, json::value, UI>("setEyeCoordinates", &UI::setEyeCoordinates);
    direct<UI, json::value, UI>("getFace", &UI::getFace);
    direct<UI, json::value, UI>("getUnreviewedIdentities", &UI::getUnreviewedIdentities);
    // Local, unlike the face lookups just above, and so is the setter that follows.
    direct<LocalUI, json::value, UI>("getRecognitionStatus", &UI::getRecognitionStatus);
    direct<LocalUI, json::value, UI>("setRecognitionParameters", &UI::setRecognitionParameters);

    // Person groups.
    direct<UI, json::value, UI>("groups", &UI::groups);
    // The two group reads are open to any session, and the changes below them are local.
    direct<UI, json::value, UI>("groupsCounts", &UI::groupsCounts);
    direct<LocalUI, json::value, UI>("newGroup", &UI::newGroup);
    direct<LocalUI, json::value, UI>("renameGroup", &UI::renameGroup);
    direct<LocalUI, json::value, UI>("setGroupThumbnail", &UI::setGroupThumbnail);
    // Here and in the next two loops the singular and plural names reach the same plural handler,
    // so a singular call has to pass arguments in the form the plural handler reads.
    for (char const* key : {"addPersonToGroup", "addPersonsToGroup"})
        direct<LocalUI, json::value, UI>(key, &UI::addPersonsToGroup);
    for (char const* key : {"removePersonFromGroup", "removePersonsFromGroup"})
        direct<LocalUI, json::value, UI>(key, &UI::removePersonsFromGroup);
    for (char const* key : {"movePersonBetweenGroups", "movePersonsBetweenGroups"})
        direct<LocalUI, json::value, UI>(key, &UI::movePersonsBetweenGroups);

    // The whole library: deletion, batches of calls and merges.
    for (char const* key : {"deleteItems", "deleteAlbum", "deleteAlbums", "deleteFace", "deleteFaces",
                            "deletePerson", "deletePersons", "deleteGroup", "deleteGroups"})
        direct<LocalUI, json::value, UI>(key, &UI::deleteItems);
    // One of two direct entries that reply with a puller, the other being getPhoto; the rest
    // return complete values. The wrapper's R has to be changed together with the handler's return
    // type.
    direct<LocalUI, json::value_puller, UI>("updateLibrary", &UI::updateLibrary);
    direct<LocalUI, json::value, UI>("mergeLibrary", &UI::mergeLibrary);

    // The library in use, settings, sign-in and the account, remote access and support requests.
    direct<LocalUI, json::value, UI>("suggestLibrary", &UI::suggestLibrary);
    // From suggestLibrary to submitSupportRequest each entry is local_only, getters included, so a
    // remote session cannot read settings or account data through these names.
    direct<LocalUI, json::value, UI>("getLibraries", &UI::getLibraries);
    direct<LocalUI, json::value, UI>("openLibrary", &UI::openLibrary);
    direct<LocalUI, json::value, UI>("createLibrary", &UI::createLibrary);
    direct<LocalUI, json::value, UI>("libraryGetState", &UI::libraryGetState);
    direct<LocalUI, json::value, UI>("librarySetState", &UI::librarySetState);
    // The plain and the library configuration have separate pairs of handlers; the names differ by
    // one word and are easy to swap.
    direct<LocalUI, json::value, UI>("getConfig", &UI::getConfig);
    direct<LocalUI, json::value, UI>("setConfig", &UI::setConfig);
    direct<LocalUI, json::value, UI>("getLibraryConfig", &UI::getLibraryConfig);
    direct<LocalUI, json::value, UI>("setLibraryConfig", &UI::setLibraryConfig);
    direct<LocalUI, json::value, UI>("getRegistration", &UI::getRegistration);
    direct<LocalUI, json::value, UI>("setRegistration", &UI::setRegistration);
    direct<LocalUI, json::value, UI>("logPath", &UI::logPath);
    direct<LocalUI, json::value, UI>("callVedezo", &UI::callVedezo);
    // Signing in is local_only, so a remote session cannot use this entry to log in.
    direct<LocalUI, json::value, UI>("login", &UI::login);
    direct<LocalUI, json::value, UI>("getEmailConfirmationStatus", &UI::getEmailConfirmationStatus);
    direct<LocalUI, json::value, UI>("reserveUsername", &UI::reserveUsername);
    direct<LocalUI, json::value, UI>("regAccountGet", &UI::regAccountGet);
    direct<LocalUI, json::value, UI>("regAccountSet", &UI::regAccountSet);
    // The e-mail address calls are five separate handlers, each under its own name, without
    // aliases.
    direct<LocalUI, json::value, UI>("regEmailGet", &UI::regEmailGet);
    direct<LocalUI, json::value, UI>("regEmailAdd", &UI::regEmailAdd);
    direct<LocalUI, json::value, UI>("regEmailRemove", &UI::regEmailRemove);
    direct<LocalUI, json::value, UI>("regEmailPrimary", &UI::regEmailPrimary);
    direct<LocalUI, json::value, UI>("regEmailConfirm", &UI::regEmailConfirm);
    direct<LocalUI, json::value, UI>("getRemoteAccessConfig", &UI::getRemoteAccessConfig);
    direct<LocalUI, json::value, UI>("setRemoteAccessConfig", &UI::setRemoteAccessConfig);
    direct<LocalUI, json::value, UI>("submitSupportRequest", &UI::submitSupportRequest);

    // Online backup, for the local interface.
    direct<LocalUI, json::value, UI>("getBackupConfig", &UI::getBackupConfig);
    // Restoring and its reversal are both local. unrestorePhotos has its own handler and is not
    // among the names bound to undo.
    direct<LocalUI, json::value, UI>("setBackupConfig", &UI::setBackupConfig);
    direct<LocalUI, json::value, UI>("getBackupInstances", &UI::getBackupInstances);
    direct<LocalUI, json::value, UI>("restoreLibraryAndMerge", &UI::restoreLibraryAndMerge);
    direct<LocalUI, json::value, UI>("restorePhotos", &UI::restorePhotos);
    direct<LocalUI, json::value, UI>("unrestorePhotos", &UI::unrestorePhotos);

    // Background calls, for any session; the methods they run keep their own rule.
    indirect<UI, json::value>("bgAsync", &UI::background, &BackgroundCall::bgAsync);
    // The four share the session's background object, whose calls are interrupted on a shutdown
    // request and shut down when the connection closes. Being open to any session makes the rule
    // stored for the target method matter: a dispatcher has to apply it to the inner call as well.
    indirect<UI, json::value>("bgCall", &UI::background, &BackgroundCall::bgCall);
    indirect<UI, json::value>("bgEnd", &UI::background, &BackgroundCall::bgEnd);
    indirect<UI, json::value>("bgGet", &UI::background, &BackgroundCall::bgGet);

    // Peers' shared libraries and forwarded calls.

    // Peer users and peer groups, and the upload service, for the local interface.
    direct<LocalUI, json::value, UI>("vellersGet", &UI::vellersGet);
    // Reads and changes alike are limited to the local interface in this group, down to
    // tallowickCancel.
    direct<LocalUI, json::value, UI>("vellersGetProfilePhoto", &UI::vellersGetProfilePhoto);
    direct<LocalUI, json::value, UI>("vellersInvite", &UI::vellersInvite);
    direct<LocalUI, json::value, UI>("vellersChangeState", &UI::vellersChangeState);
    direct<LocalUI, json::value, UI>("vellersRemove", &UI::vellersRemove);
    direct<LocalUI, json::value, UI>("vellersGroupsGet", &UI::vellersGroupsGet);
    direct<LocalUI, json::value, UI>("vellersGroupsNew", &UI::vellersGroupsNew);
    direct<LocalUI, json::value, UI>("vellersGroupsRename", &UI::vellersGroupsRename);
    direct<LocalUI, json::value, UI>("vellersGroupsRemove", &UI::vellersGroupsRemove);
    direct<LocalUI, json::value, UI>("vellersGroupsAddVellers", &UI::vellersGroupsAddVellers);
    direct<LocalUI, json::value, UI>("vellersGroupsRemoveVellers", &UI::vellersGroupsRemoveVellers);
    direct<LocalUI, json::value, UI>("tallowickUpload", &UI::tallowickUpload);
    direct<LocalUI, json::value, UI>("tallowickSave", &UI::tallowickSave);
    direct<LocalUI, json::value, UI>("tallowickCancel", &UI::tallowickCancel);

    // Photos sent to peers by photo mail.

    // E-mail settings and photos prepared for e-mail, for any session.
    direct<UI, json::value, UI>("emailSetConfig", &UI::emailSetConfig);
    // Both the getters and the calls that set or send use UI here, so this group does not follow
    // the pattern of open reads and local changes seen above.
    direct<UI, json::value, UI>("emailGetConfig", &UI::emailGetConfig);
    direct<UI, json::value, UI>("emailGetSent", &UI::emailGetSent);
    direct<UI, json::value, UI>("emailSendPhotos", &UI::emailSendPhotos);

    // Photo mail received.

    // Photo delivery.
    direct<UI, json::value_puller, UI>("getPhoto", &UI::getPhoto);
    // The thumbnail comes back as one complete value, whereas getPhoto replies through a puller;
    // the two are not interchangeable for code that expects a given result type.
    direct<UI, json::value, UI>("getPhotoThumbnail", &UI::getPhotoThumbnail);
}

} // namespace

// The first caller builds the table while others arriving at the same time wait, and later calls
// read it without a lock, so nothing may change it afterwards. If build throws, the next call runs
// it again, and the assignments overwrite entries already made. Do not call this from another
// file's static initialiser: table may not be constructed by then.
ui_method_map const& ui_method_table() {
    std::call_once(table_built, build);
    return table;
}

} // namespace Logic
