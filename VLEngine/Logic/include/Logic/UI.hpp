#pragma once
// The interface session: the endpoint of one user interface, local (Logic::LocalUI, on the engine's
// own port) or remote (Logic::RemoteUI, a child of the relay link's endpoint). Every interface method
// handler is a member of this class or of a session member object; the method table (UIMethods.hpp)
// says which session classes may call each one.

#include "Data/UndoState.hpp"
#include "Logic/ActiveQuery.hpp"
#include "Logic/BackgroundCall.hpp"
#include "Logic/RemoteState.hpp"
#include "Logic/StaticArray.hpp"

#include <boost/shared_ptr.hpp>

#include "Data/Ids.hpp"
#include "stdext/mutex.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace dba {
class db_sqlite;
class unique_transaction;
}

namespace Logic {

class album_record; // Logic/AlbumRecord.hpp

class UI : public RemoteState {
  public:
    explicit UI(bool local);
    ~UI() override;

    // The session typed as an interface session.
    boost::shared_ptr<UI> shared_from_this();
    boost::shared_ptr<UI const> shared_from_this() const;

    // True for the local interface session, false for a remote one.
    bool is_local_session() const noexcept { return local; }

    void connection_established() override;
    void shutdown_requested() override;
    void connection_shutdown() override;

    // The session's undo store: undoable methods record into it, "undo" replays a record's json form.
    Data::undo_state& undo_store() noexcept { return undo_state_; }

    // "undo" and its aliases: replays the record given as "handle" (or, when that is absent or null,
    // "Handle") in one unique transaction; records of another session or run are refused.
    json::value undo(json::object const& args);

    // Statuses (Notifier).
    json::value ProcessingStatus(json::object const& args);
    json::value GetStatus(json::object const& args);

    // The machine, for the local interface.
    json::value openPath(json::object const& args);
    json::value launchTessaro(json::object const& args);
    json::value getSystemInfo(json::object const& args);
    json::value getExternalDevices(json::object const& args);
    json::value getDeviceItems(json::object const& args);

    // The open library's database (sharing its connection); comm::handle_error "library not open"
    // (code 8) when none is open. Opens no transaction.
    dba::db_sqlite library_db() const;

    // A library id for this session: the tagged integer on the local session, the run's typed json form
    // on a remote one; json null for a null id.
    template <class Tag> json::value encode_id(Data::typed_id<Tag> const& id) const {
        if (local) return id.as_integer();
        return Data::typed_id<Tag>::to_json(id);
    }
    template <class Tag> json::value encode_id(boost::optional<Data::typed_id<Tag>> const& id) const {
        return id ? encode_id(*id) : json::value();
    }
    template <class It> json::array encode_id_array(It first, It last) const {
        json::array out;
        for (; first != last; ++first)
            out.push_back(encode_id(*first));
        return out;
    }
    template <class Tag> json::array encode_id_array(std::set<Data::typed_id<Tag>> const& ids) const {
        return encode_id_array(ids.begin(), ids.end());
    }

    // Photo lists, counts, summary and dates; they only read the library.
    json::value photos(json::object const& args);
    json::value isPhotoInSearch(json::object const& args);
    json::value photosCounts(json::object const& args);
    json::value photoSummary(json::object const& args);
    json::value photosByDate(json::object const& args);
    // Photo import for the local interface (UI_PhotoImport.cpp): files are copied or moved into a folder
    // inside the library folder and registered with the library worker, which adds them; null result.
    json::value importPhotos(json::object const& args);
    json::value importPhotosFromDirectory(json::object const& args);

    // Photo edits (UI_PhotoEdits.cpp): each writer changes library rows only, in one unique transaction,
    // records no undo and queues no notification. "setPhotoManipulation" replies the edit list as stored.
    json::value setPhotoDate(json::object const& args);
    json::value editPhotoCaption(json::object const& args);
    json::value setHidden(json::object const& args);
    json::value setPhotoManipulation(json::object const& args);
    json::value queuePhotosForDetection(json::object const& args);
    json::value duplicateImages(json::object const& args);

    // The album tree (UI_Albums.cpp). Readers for any session: the album list, its counts, the types.
    json::value albums(json::object const& args);
    json::value albumsCounts(json::object const& args);
    json::value albumTypes(json::object const& args);
    // Writers for the local interface; each but the thumbnail and the removal replies its undo record.
    json::value newAlbum(json::object const& args);
    json::value addItemsToAlbum(json::object const& args);
    json::value renameAlbum(json::object const& args);
    json::value reorderPhotosInAlbum(json::object const& args);
    json::value setAlbumThumbnail(json::object const& args);
    json::value removePhotosFromAlbum(json::object const& args);
    json::value createAlbumsFromAlbum(json::object const& args);
    json::value createAlbumsFromFilesystem(json::object const& args);
    // Album copy and move (UI_AlbumCopy.cpp) through an album record tree (UI_AlbumRecords.cpp,
    // Logic/AlbumRecord.hpp): the reader snapshots "AlbumIds" with their sub-albums and "ImageIds" into
    // nodes that record their source deletions in `r`; the writer rebuilds a tree below "Destination"
    // inside `t` and returns the number of photos the destination refused.
    json::value copy(json::object const& args);
    class lib_album_record;
    class write_albums_internal;
    boost::shared_ptr<album_record> read_albums(Data::undo_state::record& r, json::object const& args);
    unsigned write_albums(Data::undo_state::record& r, dba::unique_transaction& t,
                          json::object const& destination, boost::shared_ptr<album_record> const& root,
                          int move_policy);
    // The advertising interface, which this engine does not have.
    json::value getZoneAds(json::object const& args);
    json::value getAd(json::object const& args);
    json::value getSSL(json::object const& args);
    json::value recordAdClicked(json::object const& args);
    json::value recordAdDisplayTime(json::object const& args);
    // Album sharing rules of the current account, for the local interface (UI_AlbumPermissions.cpp): the
    // writer replies its undo record; the readers only read.
    json::value albumsSetPermissions(json::object const& args);
    json::value albumsGetPermissions(json::object const& args);
    json::value albumsGetEntityPermissions(json::object const& args);

    // People (UI_People.cpp). Readers for any session: the person list and its counts. Writers for the
    // local interface; "newPerson" also serves the face methods that create a person, inside their
    // transaction, and replies the new person's id; "mergePersons" replies its undo record.
    json::value people(json::object const& args);
    json::value peopleCounts(json::object const& args);
    json::value newPerson(json::object const& args);
    json::value editPerson(json::object const& args);
    json::value setPersonThumbnail(json::object const& args);
    json::value mergePersons(json::object const& args);
    // Faces (UI_Faces.cpp), for the local interface: persons put on and taken off faces, marks that a
    // face is not a person, and faces drawn, moved and resized in the coordinates of the edited photo.
    // "assignFaces" and "editFace" reply their undo records.
    json::value assignFaces(json::object const& args);
    json::value assignPersonToFaces(json::object const& args);
    json::value setNotPerson(json::object const& args);
    json::value unsetNotPerson(json::object const& args);
    json::value newFace(json::object const& args);
    json::value addPersonToPhoto(json::object const& args);
    json::value editFace(json::object const& args);
    json::value updateTagPosition(json::object const& args);

    // Face views (UI_Faces_vmk.cpp), for any session: faces of chosen kinds in a chosen order, with
    // clusters of unknown faces kept in their places between calls under a "ClusterLock" key, and face
    // counts by kind. "setEyeCoordinates" always fails.
    json::value getFaceDetails(json::object const& args);
    json::value facesCounts(json::object const& args);
    json::value setEyeCoordinates(json::object const& args);
    // Face pictures, the persons waiting for review and the suspect threshold (UI_Faces.cpp).
    json::value getFace(json::object const& args);
    json::value getUnreviewedIdentities(json::object const& args);
    json::value getRecognitionStatus(json::object const& args);
    json::value setRecognitionParameters(json::object const& args);

    // Person groups (UI_Groups.cpp): the list and its counts for any session; creation, renaming, the
    // thumbnail and membership changes for the local interface, each in one unique transaction.
    json::value groups(json::object const& args);
    json::value groupsCounts(json::object const& args);
    json::value newGroup(json::object const& args);
    json::value renameGroup(json::object const& args);
    json::value setGroupThumbnail(json::object const& args);
    json::value addPersonsToGroup(json::object const& args);
    json::value removePersonsFromGroup(json::object const& args);
    json::value movePersonsBetweenGroups(json::object const& args);

    // Library-wide changes (UI_Library.cpp), for the local interface: undoable deletion of albums,
    // faces, persons and groups by id; a list of calls applied in one transaction, all or none; and
    // the persons of another library, with the photos naming them, copied in as one undoable step.
    json::value deleteItems(json::object const& args);
    json::value_puller updateLibrary(json::object const& args);
    json::value mergeLibrary(json::object const& args);
    // The library in use (UI_Library.cpp), for the local interface: a folder to suggest, the running
    // library, a library folder brought into use now or at the next start, and the library's identity,
    // description and the current account's sharing and backup switches.
    json::value suggestLibrary(json::object const& args);
    json::value getLibraries(json::object const& args);
    json::value openLibrary(json::object const& args);
    json::value createLibrary(json::object const& args);
    json::value libraryGetState(json::object const& args);
    json::value librarySetState(json::object const& args);

    // Settings (UI_Settings.cpp), for the local interface: names chosen by the interface map to keys of
    // the user store and of the open library; the engine's own keys are refused and secrets never read.
    json::value getConfig(json::object const& args);
    json::value setConfig(json::object const& args);
    json::value getLibraryConfig(json::object const& args);
    json::value setLibraryConfig(json::object const& args);
    json::value getRegistration(json::object const& args);
    json::value setRegistration(json::object const& args);
    json::value logPath(json::object const& args);
    json::value callVedezo(json::object const& args);
    // Sign-in and the account (UI_Account.cpp), for the local interface; the "reg" methods need a
    // confirmed address and pass their arguments and the server's result through unchanged.
    json::value login(json::object const& args);
    json::value getEmailConfirmationStatus(json::object const& args);
    json::value reserveUsername(json::object const& args);
    json::value regAccountGet(json::object const& args);
    json::value regAccountSet(json::object const& args);
    json::value regEmailGet(json::object const& args);
    json::value regEmailAdd(json::object const& args);
    json::value regEmailRemove(json::object const& args);
    json::value regEmailPrimary(json::object const& args);
    json::value regEmailConfirm(json::object const& args);
    // Remote access and the profile shown to peers (UI_Remote.cpp), for the local interface.
    json::value getRemoteAccessConfig(json::object const& args);
    json::value setRemoteAccessConfig(json::object const& args);
    // A support request with log files (UI_Support.cpp), for the local interface.
    json::value submitSupportRequest(json::object const& args);

    // Online backup (UI_Backup.cpp), for the local interface: the user's backup switch, the library
    // copies on the backup server, the restore of one into the open library, and the restore marks of
    // the named photos (each replies the ids it changed, ascending).
    json::value getBackupConfig(json::object const& args);
    json::value setBackupConfig(json::object const& args);
    json::value getBackupInstances(json::object const& args);
    json::value restoreLibraryAndMerge(json::object const& args);
    json::value restorePhotos(json::object const& args);
    json::value unrestorePhotos(json::object const& args);

    // Peers' shared libraries and the calls forwarded to them (UI_Peers.cpp).

    // Peer users and peer groups (UI_Peers.cpp), for the local interface. The peer writers answer null and
    // tell the account server after their commit; the group writers but "vellersGroupsNew" answer their
    // undo records. The upload service's handlers (UI_Tallowick.cpp) publish photo sets.
    json::value vellersGet(json::object const& args);
    json::value vellersGetProfilePhoto(json::object const& args);
    json::value vellersInvite(json::object const& args);
    json::value vellersChangeState(json::object const& args);
    json::value vellersRemove(json::object const& args);
    json::value vellersGroupsGet(json::object const& args);
    json::value vellersGroupsNew(json::object const& args);
    json::value vellersGroupsRename(json::object const& args);
    json::value vellersGroupsRemove(json::object const& args);
    json::value vellersGroupsAddVellers(json::object const& args);
    json::value vellersGroupsRemoveVellers(json::object const& args);
    json::value tallowickUpload(json::object const& args);
    json::value tallowickSave(json::object const& args);
    json::value tallowickCancel(json::object const& args);

    // Photos sent to peers by photo mail (UI_Peers.cpp).

    // E-mail settings and photos prepared for e-mail (UI_Email.cpp), for any session. The password is
    // stored protected (EmailConfig.cpp); "emailSendPhotos" prepares the attachments and always fails,
    // since the engine sends no e-mail.
    json::value emailSetConfig(json::object const& args);
    json::value emailGetConfig(json::object const& args);
    json::value emailGetSent(json::object const& args);
    json::value emailSendPhotos(json::object const& args);
    // Receives each mail "emailSendPhotos" prepared, just before the call fails; for tests.
    using prepared_mail_hook = std::function<void(json::object const& mail)>;
    static void set_prepared_mail_hook(prepared_mail_hook hook);

    // Photo mail received (UI_Email.cpp).

    // Photo delivery (UI_PhotoDelivery.cpp), for any session: a rendering or the original file of one
    // photo, streamed from disk, and its thumbnail in one piece.
    json::value_puller getPhoto(json::object const& args);
    json::value getPhotoThumbnail(json::object const& args);

  protected:
    bool const local;

  public:
    // Session members whose methods the method table reaches directly (comm::CallIndirect).
    BackgroundCall background;
    StaticArray arrays;
    ActiveQuery queries;

  private:
    Data::undo_state undo_state_;

    // One cluster lock of "getFaceDetails": the places of the clusters it showed, by cluster, each a
    // negative position; `sequence` is the session's lock counter when the lock was last used.
    struct cluster_record {
        std::uint32_t sequence = 0;
        std::shared_ptr<std::map<Data::Lib::ClusterId, std::int32_t>> positions;
    };

    // The cluster locks, by lock key, and the counter that orders their use; both under one mutex.
    struct cluster_lock_tag;
    using cluster_mutex = boostx::mutex<cluster_lock_tag>;
    using cluster_lock = cluster_mutex::scoped_lock;
    cluster_mutex cluster_mutex_;
    boostx::guarded<std::map<json::value, cluster_record>, cluster_lock> cluster_locks_;
    boostx::guarded<std::uint32_t, cluster_lock> cluster_lock_counter_;
};

} // namespace Logic
