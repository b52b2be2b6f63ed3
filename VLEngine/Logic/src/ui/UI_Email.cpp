// Interface methods on e-mail and photo mail: the e-mail settings and photos prepared for e-mail, and the
// photo mail received, its listing and its acceptance into the library.

#include "Logic/UI.hpp"

namespace Logic {

// ---- E-mail settings and photos prepared for e-mail ----

} // namespace Logic

#include "../EmailConfig.hpp"
#include "Args.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "comm/exception.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace Logic {

namespace {

std::mutex prepared_mail_mutex;
UI::prepared_mail_hook prepared_mail_hook_value;

} // namespace

void UI::set_prepared_mail_hook(prepared_mail_hook hook) {
    std::lock_guard<std::mutex> lock(prepared_mail_mutex);
    prepared_mail_hook_value = std::move(hook);
}

json::value UI::emailSetConfig(json::object const& args) {
    email_config::set(args);
    return json::value();
}

json::value UI::emailGetConfig(json::object const&) {
    return json::value(email_config::get());
}

json::value UI::emailGetSent(json::object const&) {
    return json::value(email_config::sent());
}

json::value UI::emailSendPhotos(json::object const& args) {
    using arguments::arg;
    dba::db_sqlite const db = library_db();
    json::object mail;
    mail[json::string("Recipients")] = arg(args, "Recipients");
    if (json::value const& message = arg(args, "Message"); !message.is_null())
        mail[json::string("Message")] = message;
    std::vector<Data::Lib::ImageId> ids;
    for (json::value const& id : arg(args, "ImageIDs").get<json::array>())
        ids.emplace_back(id);

    json::object several;
    several[json::string("MaxWidth")] = json::value(640LL);
    several[json::string("MaxHeight")] = json::value(640LL);
    json::array attachments;
    for (Data::Lib::ImageId const& id : ids) {
        unsigned long size = 0;
        std::string hash;
        {
            dba::shared_transaction t(db);
            Data::Lib::Images images(db);
            if (dba::query(dba::select(images.file_size, images.file_hash), images.imageid == id) != 1)
                throw comm::not_found_error("image not found");
            size = images.file_size.get();
            hash = images.file_hash.get();
        }
        // The attachment shows the photo as its file holds it, without the stored edits.
        Image picture = Data::Lib::ImagesFiles(db).load_image(id, size, hash);
        if (!picture.pixels) throw std::runtime_error("image file not available");
        if (ids.size() > 1) scale_image(picture, several);
        attachments.push_back(json::value(picture.SaveJPEGData(90)));
    }
    mail[json::string("Images")] = json::value(std::move(attachments));
    prepared_mail_hook hook;
    {
        std::lock_guard<std::mutex> lock(prepared_mail_mutex);
        hook = prepared_mail_hook_value;
    }
    if (hook) hook(mail);
    // The engine has no mail transport.
    throw std::runtime_error("not implemented");
}

// ---- Photo mail received: listing, thumbnails, deletion and acceptance ----

} // namespace Logic
