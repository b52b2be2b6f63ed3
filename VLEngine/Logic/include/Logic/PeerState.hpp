#pragma once
// The session that serves this engine's library to one peer engine. It owns no connection: it is a child
// endpoint of the relay link or of a direct connection, and the session table keeps it for its engine id,
// so every session id of that engine reaches the same object. Its methods come from a table of its own,
// looked up by the interface's dotted-name rule, with no way into the interface's table.
//
// Every library answer is cut down to what the album permissions of the library grant to the peer's
// account and to the peer groups it belongs to: a photo is shown only when it is present, not hidden and
// in an album the peer may see. A peer that is not an active peer, or a library whose sharing is off for
// this user's account, sees nothing: the methods answer an empty array, never an error that would tell
// what exists. Ids always travel in the typed json form, whatever the local interface uses.

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Logic/RemoteState.hpp"
#include "Logic/StaticArray.hpp"

#include "dba/db_sqlite.hpp"
#include "dba/expressions.hpp"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Data::Lib {
class AlbumsPermissions;
class Config;
} // namespace Data::Lib

namespace Logic {

class PeerState : public RemoteState {
  public:
    using method_map = std::map<std::string, method_handler>;

    // Open paged arrays per session: nothing expires while the peer keeps calling, and each array holds
    // a whole reply in memory.
    static constexpr std::size_t max_open_arrays = 32;
    // Levels of "multiQuery" inside "multiQuery": each holds two transactions and a chain of stack frames
    // on a thread that serves the relay link.
    static constexpr int max_query_depth = 8;

    struct deleter {
        void operator()(PeerState* p) const { delete p; }
    };

    // Who calls, as the user database says at each call: read from it, or from what an earlier call
    // read since the database last committed or rolled anything back.
    struct peer_info {
        // This user's account id; empty when unset.
        std::string local_account;
        // The peer's account id; empty unless the peer is an active peer.
        std::string peer_account;
        // The guids of the peer groups that contain the peer.
        std::set<std::string> peer_groups;
    };
    static peer_info read_peer_info(Data::User::PeerId peer);

    // The permission conditions of one call, on the library connection of its transaction.
    class permission_check {
      public:
        permission_check(dba::db_sqlite const& db, peer_info const& info);
        ~permission_check();
        permission_check(permission_check const&) = delete;
        permission_check& operator=(permission_check const&) = delete;

        // The albums, and the photos, that may be shown to the peer; the false condition without
        // permissions.
        dba::sql_boolean album_condition(dba::sql_key_type<dba::type_ops<Data::Lib::AlbumId>> const& column);
        dba::sql_boolean image_condition(dba::sql_key_type<dba::type_ops<Data::Lib::ImageId>> const& column);
        // The photo condition for a statement that names its photo (the image deliveries).
        dba::sql_boolean named_image_condition(
            dba::sql_key_type<dba::type_ops<Data::Lib::ImageId>> const& column);

        bool has_permissions() const { return static_cast<bool>(permissions); }
        Data::Lib::AlbumsPermissions& album_permissions() { return *permissions; }

        peer_info const& info;
        std::unique_ptr<Data::Lib::Config> config;
        std::string table_key;
        std::unique_ptr<Data::Lib::AlbumsPermissions> permissions;
    };

    // A new session for the peer, made a child of `parent` when one is given.
    static boost::shared_ptr<PeerState> create(Data::User::PeerId peer,
                                               boost::shared_ptr<comm::state> const& parent);

    method_handler lookup_method(json::string const& method, json::object const& args) override;

    Data::User::PeerId peer() const { return m_peer; }

    // The peer session's table, built once.
    static method_map const& method_table();

    // Ids as peers get them: the typed json form; null for a null id.
    template <class Tag> static json::value encode_id(Data::typed_id<Tag> const& id) {
        return Data::typed_id<Tag>::to_json(id);
    }
    template <class Tag> static json::value encode_id(boost::optional<Data::typed_id<Tag>> const& id) {
        return id ? encode_id(*id) : json::value();
    }

    // The open library's connection; comm::handle_error "library not open" without one.
    static dba::db_sqlite library_db();

    // The library methods.
    json::value albumTypes(json::object const& args);
    json::value albums(json::object const& args);
    json::value photos(json::object const& args);
    json::value faces(json::object const& args);
    json::value people(json::object const& args);
    json::value getThumbnail(json::object const& args);
    json::value_puller getPhoto(json::object const& args);
    json::value getPhotoBlock(json::object const& args);
    json::value_puller multiQuery(json::object const& args);

    StaticArray arrays;

  protected:
    explicit PeerState(Data::User::PeerId peer);
    ~PeerState() override;

  private:
    Data::User::PeerId m_peer;
};

} // namespace Logic
