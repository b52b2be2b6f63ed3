#pragma once
// The engine's end of the peer signalling on one registered relay link. Peers see each other only
// through what the monitor registers at the relay: the "online" message of every active peer (keyed by
// its account hash), the "invite" message of every pending invitation (keyed by the invitee's e-mail
// hash), and the "library" message that tells each online engine of an active peer which album types
// it may browse. It also receives the relay's peer notifications and hands every message to the handler
// of its type, and keeps the tables of online peer engines and their announced libraries.
//
// One monitor exists per registered link; the link creates and starts it and tells it when the
// connection went. Everything a peer sends is outside input: a notification that is not an object, a
// message of a type not accepted in its kind, or any exception while handling it is logged and changes
// nothing, and never ends the link's strand.
//
// Commit hooks feed the monitor: a commit writing "main.peers" re-registers at the relay (on the strand);
// one writing albums, album contents, photos or this account's permission table announces the library
// again 10 seconds after the last such commit. With "auto-accept-invite", every registration pass that
// finds peers who invited this user accepts them one minute later. Hooks and timers hold the monitor
// weakly; a hook whose monitor is gone drops out at its connection's next commit.
//
// Lock order: a shared transaction on the user database, then the monitor lock, then a shared transaction
// on the library database. The commit hooks take no monitor lock; the library timer has a lock of its own.

#include "Data/Ids.hpp"
#include "Logic/RelayPeriods.hpp"
#include "comm/protocol.hpp"
#include "dba/db_sqlite.hpp"
#include "stdext/managed_ptr.hpp"
#include "stdext/mutex.hpp"
#include "json/value.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace comm {
class state;
}

namespace Logic {

class PeerMonitor : public boost::enable_shared_from_this<PeerMonitor> {
  public:
    struct deleter {
        void operator()(PeerMonitor* p) const { delete p; }
    };
    struct photo_downloader;
    struct thumb_download;
    struct quiverly_downloader;
    struct quiverly_reconnect;
    struct timer_box;

    // The commit hooks and timer handlers (defined with the monitor's code): plain values that hold the
    // monitor weakly, and the acceptor of invitations, which runs also when the monitor has gone.
    struct user_commit_handler;
    struct user_sync_handler;
    struct lib_commit_perms;
    struct lib_sync_perms;
    struct invite_acceptor;

    // A monitor bound to the relay link's endpoint, which must have a protocol with a connection
    // (comm::connection_failure otherwise). Periods: the minute of the acceptance and the 10 seconds of
    // the library announcement are `periods.minute` and a sixth of it.
    static boost::shared_ptr<PeerMonitor>
    create(boost::shared_ptr<comm::state> const& relay,
           RelayPeriods const& periods = RelayPeriods::from_environment());

    virtual ~PeerMonitor();

    // Installs the user database hook, registers at the relay and asks this account's other engines for
    // their peer lists.
    void start();
    // The link's connection went: the next registration pass registers every peer again.
    void connection_shutdown();
    // The relay's notification, as the link received it.
    void notification(std::string const& method, json::value const& data);

    void peer_message(json::array const& ids, json::object const& message);
    void peer_connect(json::array const& ids, json::object const& message);
    void peer_disconnect(json::array const& ids);
    void handle_library(json::array const& ids, json::object const& message);

    // Makes the relay registrations match the peers table.
    void register_notifications();
    // Registers the "online" messages of all active peers again, with fresh values. Without a relay link
    // there is nobody to tell.
    virtual void announce_online();
    // Sends this engine's whole peer list to the account's other engines and asks for theirs.
    void sync_account();
    // Tells this account's other engines that these peers changed.
    virtual void update_peers(std::set<Data::User::PeerId> const& ids);

    // Announces the library to the online engines of one active peer, to those whose last list differs.
    void send_library(Data::User::PeerId const& peer);
    void sync_library();
    // After the library was opened or closed: announces this engine's libraries to peers again.
    virtual void library_status_changed();

    // "remote/display_name", else first and last name with white space trimmed.
    static std::string display_name(dba::db_sqlite const& user_db);
    static void dummy_handler(json::object const& reply);

    // The handlers of what peers and this account's other engines send. Each checks its sender against
    // the relay-filled ids first (the first entry is the sending engine, the others the hashes that the
    // relay vouches for), refuses bad input with a WARNING line beginning "PeerMonitor: " and no answer,
    // and writes the peers table in one transaction: a failure rolls back and answers nothing. Where
    // several rows match, the one with the smallest peer id is taken.
    //
    // "online": the peer's engine is present; an invitation sent or a peer known only by its link hash
    // becomes an active peer, and the engine of an active peer is recorded online.
    void handle_online(json::array const& ids, json::object const& message);
    // "invite": a request from the account and e-mail address that the relay vouches for.
    void handle_invite(json::array const& ids, json::object const& message);
    // The signature that the engines of one account give their own profile: MD5 of the account secret,
    // "sn", "name" and "photo" as JSON texts joined by single spaces (a missing key as null), in standard
    // Base64, cut to 16 characters. A shared format: the other engines check it as it is.
    static json::value profile_signature(json::object const& message);
    // "profile_request" from an online engine: this user's own profile, signed, or the copy stored for
    // the peer that engine belongs to.
    void handle_profile_request(json::array const& ids, json::object const& message);
    // "profile_reply": this user's own profile when its signature checks, or the profile of the peer
    // whose online engine sent it; only a higher serial replaces a stored copy.
    void handle_profile_reply(json::array const& ids, json::object const& message);
    // "account_update" from another engine of this account: the row with the higher serial per link hash
    // wins; the sender is told the rows it lacks.
    void handle_account_update(json::array const& ids, json::object const& message);

    // Another engine as the transfer and photo-mail code call it: the asynchronous call of a peer
    // connection handle (the handler gets the complete reply object), its synchronous call, and, held by
    // both, the handle itself. Empty when no connection could be had.
    struct peer_link {
        std::function<void(std::string const& method, json::object const& args,
                           boost::function<void(json::object const&)> handler)>
            call;
        std::function<json::value(std::string const& method, json::object const& args)> call_sync;
        explicit operator bool() const noexcept { return static_cast<bool>(call); }
    };
    // Where the links come from: the peer manager's get_handle, or its get_connection when `wait`, unless
    // a test set a source of its own (a scripted peer). An empty source restores the peer manager.
    using peer_link_source = std::function<peer_link(std::string const& engine_id, bool wait)>;
    static void set_peer_link_source(peer_link_source source);
    static peer_link get_peer_link(std::string const& engine_id, bool wait);

    // Photo transfers (the exchange and the downloads; Logic/detail/PeerTransfer.hpp has the downloaders).
    //
    // The requester tells each online engine of the owning account which file hashes it still wants
    // ("transfer_request", hashes ascending and unique, never empty); the owner answers with the part it
    // serves to that peer ("transfer_reply"), and the requester marks those rows of
    // "temp.transfers_current" available. The downloads then run engine by engine, one at a time per
    // engine, thumbnails before files, each file in blocks checked against its Tiger hash before it moves
    // into the library root folder. Every commit that changes "main.transfers" on a watched library
    // connection starts a pass on the strand. Files stay with the library whose connection a downloader
    // holds: once that library is closed nothing of it moves or changes.
    //
    // The owner's side: only a peer in state 0 is answered.
    void handle_transfer_request(json::array const& ids, json::object const& message);
    // The requester's side; hashes never asked of that engine change nothing.
    void handle_transfer_reply(json::array const& ids, json::object const& message);
    // After an engine announced its libraries: everything asked of it is asked again from scratch.
    void request_transfers(std::string const& engine, Data::User::PeerId const& peer);
    // After the library opened or closed: watches its commits and asks every engine what is missing.
    void watch_transfers();
    void send_transfer_request(std::string const& engine, Data::User::PeerId const& peer,
                               dba::db_sqlite const& db);
    void sync_transfers(dba::db_sqlite const& db);
    // Pauses downloads whose transfer left state 0 (dropping those whose photo arrived meanwhile) and
    // starts the idle engines that have available rows.
    void download_sync(dba::db_sqlite const& db);
    // The transfer folder's file name of a file hash: every character but an ASCII letter or digit
    // becomes "x".
    static std::string file_name_from_hash(std::string const& hash);

    // The commit handler on a library connection, and the pass it posts to the strand.
    struct lib_commit_transfer {
        explicit lib_commit_transfer(boost::shared_ptr<PeerMonitor> const& m) : monitor(m) {}
        bool operator()(dba::db_sqlite const& db, std::set<std::string> const& tables) const;
        boost::weak_ptr<PeerMonitor> monitor;
    };
    struct lib_sync_transfer {
        lib_sync_transfer(dba::db_sqlite d, boost::weak_ptr<PeerMonitor> m)
            : db(std::move(d)), monitor(std::move(m)) {}
        void operator()() const;
        dba::db_sqlite db;
        boost::weak_ptr<PeerMonitor> monitor;
    };

    // For tests: the engines with a download under way, the image each attached download fetches from
    // which engine, and the downloader of an image (empty when none).
    std::set<std::string> transfer_engines();
    std::map<Data::Lib::ImageId, std::string> transfer_active();
    boost::shared_ptr<photo_downloader> transfer_downloader(Data::Lib::ImageId const& image);

    // Photo mail. A "quiverly" message from the photo-mail service engine (only from it, and only with
    // "remote/quiverly/enabled" true) starts a receiving run against it; a library opened or closed
    // resumes a run that stopped for want of a library. One run at a time: it lists the waiting mail,
    // copies what the library already holds, fetches the other files one at a time, stores every mail
    // whose files are all present and only then asks the service to delete those mails.
    void quiverly_available(json::array const& ids, json::object const& message);
    void quiverly_check();

    // For tests.
    std::set<Data::User::PeerId> registered_active();
    std::set<Data::User::PeerId> registered_invited();

  protected:
    // A monitor without a relay link, for test doubles of the callers.
    PeerMonitor();

  private:
    PeerMonitor(boost::shared_ptr<comm::state> const& relay, RelayPeriods const& periods);

    // The relay call, with the dummy handler; skipped without a relay link.
    void relay_call(char const* method, json::object const& args);

    struct monitor_tag;
    struct quiverly_tag;
    using quiverly_lock = boostx::mutex<quiverly_tag>::scoped_lock;
    // Starts a run against the engine with the receiver's mutex held; unlocks it before returning.
    void quiverly_connect(quiverly_lock& lock, std::string const& engine_id);
    using monitor_lock = boostx::mutex<monitor_tag>::scoped_lock;

    // The download steps; `lock` holds m_mutex. An engine stays in m_transfer_engines only while it has
    // a thumbnail or a file under way.
    void download_next(monitor_lock& lock, dba::db_sqlite const& db, std::string const& engine);
    void download_complete(boost::shared_ptr<photo_downloader> const& d);
    void download_failed(boost::shared_ptr<photo_downloader> const& d);
    void download_error(boost::shared_ptr<photo_downloader> const& d);
    void thumb_failed(dba::db_sqlite const& db, std::string const& engine, Data::Lib::ImageId const& image);
    // Drops a downloader and its bookkeeping under the held lock.
    void drop_downloader(monitor_lock& lock, Data::Lib::ImageId const& image);
    // Sends one transfer message to one engine through the relay.
    void send_transfer_message(char const* type, json::array const& ids, std::set<std::string> const& hashes);

    using weak_db = boost::weak_ptr<dba::db_sqlite::connection>;
    using weak_db_set = std::set<weak_db, boost::owner_less<weak_db>>;
    using downloader_map = std::map<Data::Lib::ImageId, boost::shared_ptr<photo_downloader>>;
    // Image to engine and engine to image, each side unique.
    struct active_transfers {
        std::map<Data::Lib::ImageId, std::string> engine_of;
        std::map<std::string, Data::Lib::ImageId> image_of;
        void insert(Data::Lib::ImageId image, std::string const& engine) {
            erase_image(image);
            erase_engine(engine);
            engine_of[image] = engine;
            image_of[engine] = image;
        }
        void erase_image(Data::Lib::ImageId image) {
            auto it = engine_of.find(image);
            if (it == engine_of.end()) return;
            image_of.erase(it->second);
            engine_of.erase(it);
        }
        void erase_engine(std::string const& engine) {
            auto it = image_of.find(engine);
            if (it == image_of.end()) return;
            engine_of.erase(it->second);
            image_of.erase(it);
        }
    };

    boost::weak_ptr<comm::state> m_relay;
    comm::protocol::strand_ptr m_strand;
    std::shared_ptr<timer_box> m_timer;
    std::map<std::string, json::array> m_announced_libraries;
    weak_db_set m_perm_hook_connections;
    weak_db_set m_transfer_connections;
    std::set<Data::User::PeerId> m_registered_active;
    std::set<Data::User::PeerId> m_registered_invited;
    std::map<Data::User::PeerId, std::string> m_registration_ids;
    boostx::mutex<monitor_tag> m_mutex;
    // The transfer bookkeeping, under m_mutex: the engines busy with a thumbnail or a file; every
    // downloader, fetching or paused; the attached ones with their engines, one image per engine.
    std::set<std::string> m_transfer_engines;
    downloader_map m_transfer_downloaders;
    active_transfers m_transfer_active;
    boostx::managed_weak_ptr<quiverly_downloader> m_quiverly_downloader;
    std::string m_quiverly_pending;
    bool m_quiverly_active = false;
    boostx::mutex<quiverly_tag> m_quiverly_mutex;

    RelayPeriods m_periods;
};

} // namespace Logic
