#pragma once
// The interface session: the endpoint of one user interface, local (Logic::LocalUI, on the engine's
// own port) or remote (Logic::RemoteUI, a child of the relay link's endpoint). Every interface method
// handler is a member of this class or of a session member object; the method table (UIMethods.hpp)
// says which session classes may call each one.

#include "Data/UndoState.hpp"
#include "Logic/ActiveQuery.hpp"
#include "Logic/RemoteState.hpp"
#include "Logic/StaticArray.hpp"

#include <boost/shared_ptr.hpp>

namespace Logic {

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
    // The advertising interface, which this engine does not have.
    json::value getZoneAds(json::object const& args);
    json::value getAd(json::object const& args);
    json::value getSSL(json::object const& args);
    json::value recordAdClicked(json::object const& args);
    json::value recordAdDisplayTime(json::object const& args);

  protected:
    bool const local;

  public:
    // Session members whose methods the method table reaches directly (comm::CallIndirect).
    StaticArray arrays;
    ActiveQuery queries;

  private:
    Data::undo_state undo_state_;
};

} // namespace Logic
