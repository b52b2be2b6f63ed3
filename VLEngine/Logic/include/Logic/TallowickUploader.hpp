#pragma once
// The client of the upload service engine, which publishes photo sets on the product's public pages. An
// uploader object serves one operation: the interface's upload of a set (answered with the set's hash
// and link), the commit or rollback of an uploaded set, or an invitation whose photos go up as a secure
// set and whose mail the service sends. Each photo goes up as a 640 x 480 rendition with its edits, its
// database thumbnail, caption, edited size, album names and face tags.
//
// Three process-wide maps, under one mutex of their own that no service call holds, spare repeated work
// within a run: the sets already uploaded and already invited (by their photos), and how often each
// address was invited. An address invited more than five times in a run is declined (null), so that the
// caller sends the invitation's thumbnails itself. A rolled-back set leaves the uploaded map, so that the
// same photos go up again as a new set.
//
// The service connection comes from one source (set_connection_source for tests; by default a session
// to the upload service engine through the peer manager, waited for at most ten seconds).

#include "Data/Ids.hpp"
#include "json/value.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace Logic {

class TallowickUploader : public boost::enable_shared_from_this<TallowickUploader> {
  public:
    using factory = std::function<boost::shared_ptr<TallowickUploader>()>;

    // A synchronous call on the upload service engine (the reply's value; a failed reply or a time-out
    // as its comm::exception). An empty function: no session could be had.
    using service_call = std::function<json::value(std::string const& method, json::object const& args)>;
    using connection_source = std::function<service_call(std::string const& engine_id)>;
    // Where each operation's connection comes from; empty restores the peer manager.
    static void set_connection_source(connection_source source);

    // Sends one progress status of the running interface call.
    using status_sender = std::function<void(json::object const& status)>;

    struct deleter {
        void operator()(TallowickUploader* p) const;
    };
    static boost::shared_ptr<TallowickUploader> construct();
    // Replaces what construct makes (empty: the client itself); for the account link's tests.
    static void set_factory(factory f);

    // Uploads the set unless this run uploaded the same photos already: {"hash", "link"} (both empty
    // texts for an empty set). Statuses go to `status`.
    json::value upload(std::set<Data::Lib::ImageId> const& images, status_sender const& status);
    void commit(std::string const& hash);
    // Rolls the set back on the service and forgets that its photos were uploaded.
    void rollback(std::string const& hash);
    // {"hash": the invitation's hash, "photos_uploaded"}, or null when the address was tried five times
    // already in this run.
    virtual json::value send_invite(std::set<std::string> const& file_hashes, std::string const& email);

    // The packets and reply checks of the exchange.
    void uploadPhotos(service_call const& connection, bool is_secure, json::object& progress,
                      status_sender const& status);
    json::object createSetInfoPacket(bool is_secure) const;
    json::value createNextPhotoPacket() const;
    json::object createInvitePacket() const;
    void checkSetInfoReply(json::value const& reply);
    void checkPhotoReply(json::value const& reply);
    void checkInviteReply(json::value const& reply);

    // A face tag's "ImageTag": the details' tag point, else the midpoint of the box's top edge (each sum
    // halved toward zero), else null.
    static json::value face_tag_point(json::object const& details);

    // The most invitations to one address a run sends through the service.
    static constexpr int max_invite_attempts = 5;

  protected:
    TallowickUploader();
    virtual ~TallowickUploader();

  private:
    class frame;
    service_call open_connection() const;

    std::string m_email;
    std::set<Data::Lib::ImageId> m_images;
    std::set<Data::Lib::ImageId>::const_iterator m_current;
    std::string m_set_hash;
    std::string m_invite_hash;
    // Set while an operation runs. The mutex is held for the whole operation; a second operation from
    // another thread waits for it, one from the same thread (reached through a service call) finds the
    // object busy and fails.
    bool m_active = false;
    std::recursive_mutex m_mutex;
};

} // namespace Logic
